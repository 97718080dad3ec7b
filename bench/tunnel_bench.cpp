// Round trips of a 100-byte request through the userspace tunnel (our lwIP
// stack, a socketpair, the fake phone's lwIP stack) to an echo service.
//
//   tarvolo-bench-tunnel [round_trips]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/ios/native_rsd_endpoint.h"
#include "engine/ios/userspace_tunnel_native.h"
#include "fakes/tunnel/fake_tunnel_device_process.h"

int main(int argc, char** argv) {
  using namespace std::chrono;
  using namespace tarvolo;
  // Number of timed echoes, 2000 by default; 50 more run first as warm-up.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;

  std::string error;
  // Started with default options; null with an error message on failure.
  auto device = testing::FakeTunnelDeviceProcess::start(TARVOLO_FAKE_TUNNEL_DEVICE, {}, &error);
  if (!device) {
    std::fprintf(stderr, "cannot start the fake phone: %s\n", error.c_str());
    return 1;
  }
  ios::NativeUserspaceTunnel tunnel("bench", [&] { return device->take_link(); });
  // The measured time covers tunnel open plus the first dial of the service.
  const auto open_start = steady_clock::now();
  auto endpoint = std::dynamic_pointer_cast<ios::NativeRsdEndpoint>(tunnel.open());
  const ios::TunnelAddress& address = endpoint->address();
  auto stream = address.dialer->connect(address.host, address.port, seconds(5));
  const double open_ms = duration<double, std::milli>(steady_clock::now() - open_start).count();

  const std::string request(100, 'r');
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds + 50; ++i) {
    const auto start = steady_clock::now();
    stream->send_all(request, seconds(5));
    std::string reply;
    // Asks only for the missing bytes so it never reads past this reply. An empty chunk means the
    // 5 s wait ran out.
    while (reply.size() < request.size()) {
      std::string chunk = stream->receive(request.size() - reply.size(), seconds(5));
      if (chunk.empty()) {
        std::fprintf(stderr, "echo timed out\n");
        return 1;
      }
      reply += chunk;
    }
    if (i >= 50)
      micros.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // The index is q*(n-1) rounded down: with 2000 samples, p99 is micros[1979].
  const auto at = [&](double q) {
    return micros[static_cast<size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  std::printf("tunnel open + dial: %.1f ms\n", open_ms);
  std::printf("100-byte echo round trip over %d: median %.1f us, p99 %.1f us, max %.1f us\n",
              rounds, at(0.5), at(0.99), micros.back());
  stream->close();
  tunnel.close();
  return 0;
}
