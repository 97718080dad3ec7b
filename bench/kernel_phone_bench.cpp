// The iPhone path against the kernel phone: the phone's TCP/IPv6 is the Linux
// kernel's in a private network namespace, the link is TLS with one packet
// per record, our side is lwIP. Measures the set-location round trip, bulk
// throughput each way and the RSD handshake with immediate and delayed ACKs.
//
//   tarvolo-bench-kernel-phone [writes]   (as root: needs unshare and TUN)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/ios/byte_io.h"
#include "engine/ios/native_location_services.h"
#include "engine/ios/native_rsd_endpoint.h"
#include "engine/ios/remote_xpc_connection.h"
#include "engine/ios/userspace_tunnel_native.h"
#include "fakes/tunnel/fake_tunnel_device_process.h"
#include "fakes/tunnel/tls_channel.h"

namespace {

using namespace std::chrono;
using namespace tarvolo;

// Port of the phone's bulk service, handed to the fake phone as options.bulk_port; both
// bulk_mb_per_s and tail_round_trips dial it and send a 9-byte header of one direction byte and a
// big-endian 64-bit byte count.
constexpr uint16_t BULK_PORT = 50110;

// Owns everything one kernel-phone run needs: the host TLS identity, the phone process, our
// userspace tunnel and its RSD endpoint. The link factory handed to the tunnel reads phone and
// host through this object.
struct Tunnel {
  Tunnel(const std::filesystem::path& dir, bool immediate_ack) {
    host = testing::make_tls_identity("bench host");
    // The certificate goes to a file first because the phone is given only its path in
    // host_cert_path.
    std::ofstream(dir / "host.pem") << host.certificate_pem;
    testing::FakeTunnelDeviceOptions options;
    options.prefix = "fd00:7d::";
    options.host_cert_path = (dir / "host.pem").string();
    options.extra_ports = {{50101, "dtx"}};
    options.bulk_port = BULK_PORT;
    std::string error;
    phone = testing::FakeTunnelDeviceProcess::start_kernel_phone(TARVOLO_FAKE_KERNEL_PHONE, options,
                                                                 &error);
    // start_kernel_phone gives a null pointer and fills error on failure; throwing lets main's
    // catch print the reason and exit 1.
    if (!phone) throw std::runtime_error(error);
    tunnel = std::make_unique<ios::NativeUserspaceTunnel>(
        "bench", [this] { return phone->take_tls_link(host); }, seconds(10), immediate_ack);
    // The cast to NativeRsdEndpoint gives access to address(), which every measurement below uses
    // to dial through the tunnel.
    endpoint = std::dynamic_pointer_cast<ios::NativeRsdEndpoint>(tunnel->open());
  }
  testing::TlsIdentity host;
  std::unique_ptr<testing::FakeTunnelDeviceProcess> phone;
  std::unique_ptr<ios::NativeUserspaceTunnel> tunnel;
  std::shared_ptr<ios::NativeRsdEndpoint> endpoint;
};

// Takes the values by copy so sorting leaves the caller's vector alone; the index is q*(n-1)
// rounded down, e.g. 2000 values at q 0.99 give index 1979. Needs a non-empty vector.
double percentile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
}

double bulk_mb_per_s(Tunnel& t, char direction, uint64_t bytes) {
  const ios::TunnelAddress& address = t.endpoint->address();
  auto stream = address.dialer->connect(address.host, BULK_PORT, seconds(5));
  std::string header(1, direction);
  ios::bytes::put_be<uint64_t>(header, bytes);
  // The clock starts before the header goes out, so the header's trip is counted too.
  const auto start = steady_clock::now();
  stream->send_all(header, seconds(5));
  if (direction == 'u') {
    const std::string block(64 * 1024, 'u');
    // Sends whole 64 KiB blocks, so the amount is rounded up to a multiple of 65,536; 64 MiB is
    // exactly 1,024 blocks.
    for (uint64_t sent = 0; sent < bytes; sent += block.size())
      stream->send_all(block, seconds(30));
    while (stream->receive(1, seconds(30)).empty()) {
    }
  } else {
    for (uint64_t got = 0; got < bytes;) got += stream->receive(256 * 1024, seconds(30)).size();
  }
  const double secs = duration<double>(steady_clock::now() - start).count();
  stream->close();
  return static_cast<double>(bytes) / secs / 1e6;
}

// Each sample covers a fresh dial of the RSD port plus the handshake reply; the handshake result
// is discarded because only the time matters.
std::vector<double> rsd_handshakes(Tunnel& t, int count) {
  std::vector<double> ms;
  const ios::TunnelAddress& address = t.endpoint->address();
  for (int i = 0; i < count; ++i) {
    const auto start = steady_clock::now();
    auto stream = address.dialer->connect(address.host, address.port, seconds(5));
    (void)ios::rsd_handshake(*stream, {});
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    stream->close();
  }
  return ms;
}

// Asks the phone for `bytes` and waits for all of them: one full segment and a
// short tail, which the phone (Nagle) holds until the first is acknowledged.
std::vector<double> tail_round_trips(Tunnel& t, uint64_t bytes, int count) {
  std::vector<double> ms;
  const ios::TunnelAddress& address = t.endpoint->address();
  for (int i = 0; i < count; ++i) {
    auto stream = address.dialer->connect(address.host, BULK_PORT, seconds(5));
    std::string header(1, 'd');
    ios::bytes::put_be<uint64_t>(header, bytes);
    const auto start = steady_clock::now();
    stream->send_all(header, seconds(5));
    // Reading until every requested byte has arrived means the timing includes the wait for the
    // held-back tail.
    for (uint64_t got = 0; got < bytes;) got += stream->receive(65536, seconds(5)).size();
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    stream->close();
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  // Number of timed set-location writes, 2000 by default; 50 more untimed ones run first as
  // warm-up.
  const int writes = argc > 1 ? std::atoi(argv[1]) : 2000;
  // An empty string means the kernel phone can run here; otherwise it holds the reason, which is
  // printed before exiting 1.
  const std::string why =
      testing::FakeTunnelDeviceProcess::kernel_phone_unavailable(TARVOLO_FAKE_KERNEL_PHONE);
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  // Both Tunnel objects write host.pem into this same directory.
  const auto dir = std::filesystem::temp_directory_path() / "tarvolo-bench-kernel-phone";
  std::filesystem::create_directories(dir);
  try {
    // The immediate-ACK tunnel is measured first, for set-location, bulk, handshakes and tails.
    Tunnel t(dir, true);
    ios::NativeLocationServices services;
    auto dvt = services.open_dvt(*t.endpoint);
    auto instrument = dvt->open_location_instrument();
    std::vector<double> micros;
    for (int i = 0; i < writes + 50; ++i) {
      const auto start = steady_clock::now();
      // Latitude moves by 1e-6 per write, so every write carries a different position.
      instrument->set(25.0 + i * 1e-6, 121.5);
      if (i >= 50)
        micros.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
    }
    std::printf("set-location round trip over %d writes: median %.1f us, p99 %.1f us\n", writes,
                percentile(micros, 0.5), percentile(micros, 0.99));
    instrument->close();
    dvt->close();
    // 64 << 20 is 67,108,864 bytes, the same amount for each direction.
    const uint64_t bulk = 64ull << 20;
    std::printf("bulk host->phone: %.1f MB/s\n", bulk_mb_per_s(t, 'u', bulk));
    std::printf("bulk phone->host: %.1f MB/s\n", bulk_mb_per_s(t, 'd', bulk));
    const auto immediate = rsd_handshakes(t, 30);
    const auto immediate_tail = tail_round_trips(t, 1400, 20);
    // Closed before the delayed-ACK tunnel is built, so the two runs never overlap.
    t.tunnel->close();
    // Same handshake and tail measurements, now with delayed ACKs, for the side-by-side lines
    // printed below.
    Tunnel delayed(dir, false);
    const auto late = rsd_handshakes(delayed, 30);
    const auto late_tail = tail_round_trips(delayed, 1400, 20);
    std::printf(
        "1400-byte answer (one segment and a tail), 20 each: immediate ACKs median %.2f ms; "
        "delayed ACKs median %.2f ms\n",
        percentile(immediate_tail, 0.5), percentile(late_tail, 0.5));
    std::printf(
        "RSD handshake (connect + reply), 30 each: immediate ACKs median %.2f ms p90 %.2f ms; "
        "delayed ACKs median %.2f ms p90 %.2f ms\n",
        percentile(immediate, 0.5), percentile(immediate, 0.9), percentile(late, 0.5),
        percentile(late, 0.9));
    delayed.tunnel->close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kernel phone bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
