// Set-location round trip over the native DTX link to the fake iPhone:
// directly over loopback TCP (as through a tunnel daemon's interface), and
// through our userspace tunnel (our lwIP stack, a socketpair, the phone's own
// lwIP stack). Latency and heap allocations per write; the fake phone runs in
// a child process each time so only the client's allocations count.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/ios/dtx_connection.h"
#include "engine/ios/dtx_location_instrument.h"
#include "engine/ios/native_location_services.h"
#include "engine/ios/native_rsd_endpoint.h"
#include "engine/ios/remote_xpc_connection.h"
#include "engine/ios/tcp_stream.h"
#include "engine/ios/userspace_tunnel_native.h"
#include "fakes/fake_iphone.h"
#include "fakes/tunnel/fake_tunnel_device_process.h"

namespace {
// Counts every call to the replaced global operator new in this process, from any thread. Relaxed
// ordering is enough for a plain tally.
std::atomic<long long> g_allocations{0};
}

// malloc(0) may return null, so a zero size asks for 1 byte. The standard default array new
// forwards here, so array allocations are counted too.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes free with std::free to pair with the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace std::chrono;
using namespace tarvolo;

namespace {

constexpr int WARM_UP = 200;
constexpr int WRITES = 2000;

// Runs the fake in a child; returns its RSD port, or 0.
uint16_t start_fake(int& keep_alive_fd, pid_t& child) {
  int ports[2], alive[2];
  if (::pipe(ports) != 0 || ::pipe(alive) != 0) return 0;
  child = ::fork();
  if (child == 0) {
    ::close(ports[0]);
    ::close(alive[1]);
    {
      test::FakeIphonePeer peer;
      const uint16_t port = peer.rsd_port();
      if (::write(ports[1], &port, sizeof port) != sizeof port) std::_Exit(1);
      char byte;
      while (::read(alive[0], &byte, 1) > 0) {
      }
    }
    std::_Exit(0);
  }
  ::close(ports[1]);
  ::close(alive[0]);
  keep_alive_fd = alive[1];
  uint16_t port = 0;
  if (::read(ports[0], &port, sizeof port) != sizeof port) port = 0;
  ::close(ports[0]);
  return port;
}

// Takes a copy, so the caller's order is kept. The index is floor(p * n), clamped to n - 1, so p =
// 1.0 yields the maximum.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Opens the location instrument behind `rsd_host:rsd_port` and times writes.
void measure(const char* path, ios::StreamDialer& dialer, const std::string& rsd_host,
             uint16_t rsd_port) {
  // The RSD handshake lists services and their ports. at() throws if the DTX service is absent.
  // The instrument then runs over a second connection to that port.
  auto rsd = dialer.connect(rsd_host, rsd_port, milliseconds(2000));
  const auto handshake = ios::rsd_handshake(*rsd);
  const uint16_t dtx_port = handshake.services.at(std::string(ios::DTX_SERVICE_NAME));
  auto connection =
      std::make_shared<ios::DtxConnection>(dialer.connect(rsd_host, dtx_port, milliseconds(2000)));
  ios::DtxLocationInstrument instrument(connection);

  // These 200 warm-up writes are not recorded, so first-use costs stay out of the figures.
  for (int i = 0; i < WARM_UP; ++i) instrument.set(25.0 + i * 1e-6, 121.5);
  std::vector<double> times;
  std::vector<long long> allocations;
  times.reserve(WRITES);
  allocations.reserve(WRITES);
  // Only the set() call sits between the counter reads and the clock reads. The counter is
  // process-wide, so allocations by any other thread during a write are included.
  for (int i = 0; i < WRITES; ++i) {
    const long long before = g_allocations.load();
    const auto t0 = steady_clock::now();
    instrument.set(25.0 + i * 1e-6, 121.5 - i * 1e-6);
    const auto t1 = steady_clock::now();
    allocations.push_back(g_allocations.load() - before);
    times.push_back(duration<double, std::micro>(t1 - t0).count());
  }
  // The instrument is cleared and closed before the DTX connection, then the RSD connection is
  // closed.
  instrument.clear();
  instrument.close();
  connection->close();
  rsd->close();

  const auto [lowest, highest] = std::minmax_element(allocations.begin(), allocations.end());
  long long first_half = 0, second_half = 0;
  // Comparing mean allocations in the first 1000 writes with the last 1000 shows whether the
  // per-write count drifts; a half summing to 3000 prints 3.00.
  for (int i = 0; i < WRITES; ++i) (i < WRITES / 2 ? first_half : second_half) += allocations[i];
  std::printf("ios set-location round trip, %s, %d writes\n", path, WRITES);
  std::printf("  median %.1f us, p99 %.1f us, max %.1f us\n", percentile(times, 0.5),
              percentile(times, 0.99), percentile(times, 1.0));
  std::printf(
      "  allocations per write: median %lld (min %lld, max %lld); mean first half %.2f, second half %.2f\n",
      static_cast<long long>(
          percentile(std::vector<double>(allocations.begin(), allocations.end()), 0.5)),
      *lowest, *highest, static_cast<double>(first_half) / (WRITES / 2),
      static_cast<double>(second_half) / (WRITES / 2));
}

}  // namespace

int main() {
  int keep_alive = -1;
  pid_t child = -1;
  const uint16_t rsd_port = start_fake(keep_alive, child);
  if (rsd_port == 0) {
    std::fprintf(stderr, "fake iPhone did not start\n");
    return 1;
  }
  {
    ios::TcpDialer dialer;
    measure("direct (loopback TCP)", dialer, "127.0.0.1", rsd_port);
  }
  // Closing the write end gives the child end-of-file, so it leaves its read loop and exits;
  // waitpid then reaps it.
  int status = 0;
  ::close(keep_alive);
  ::waitpid(child, &status, 0);

  // The tunnel fake answers RSD and also serves DTX on port 50101.
  testing::FakeTunnelDeviceOptions options;
  options.mode = "rsd";
  options.extra_ports = {{50101, "dtx"}};
  std::string error;
  auto phone = testing::FakeTunnelDeviceProcess::start(TARVOLO_FAKE_TUNNEL_DEVICE, options, &error);
  if (!phone) {
    std::fprintf(stderr, "fake tunnel phone did not start: %s\n", error.c_str());
    return 1;
  }
  // The tunnel gets its link from the fake phone process through this callback.
  ios::NativeUserspaceTunnel tunnel("bench", [&phone] { return phone->take_link(); });
  const auto started = steady_clock::now();
  // The time printed covers open(), the tunnel bring-up.
  auto endpoint = std::dynamic_pointer_cast<ios::NativeRsdEndpoint>(tunnel.open());
  std::printf("userspace tunnel up in %.1f ms\n",
              duration<double, std::milli>(steady_clock::now() - started).count());
  const auto& address = endpoint->address();
  // The tunnel endpoint supplies its own dialer, host and port, so the same measure() runs over
  // the userspace stack.
  measure("userspace tunnel (lwIP both ends)", *address.dialer, address.host, address.port);
  tunnel.close();
  return 0;
}
