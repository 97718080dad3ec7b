// The phone's end of a userspace tunnel for tests and the benchmark: answers
// the CDTunnel handshake on an inherited socket, then serves TCP ports on its
// own lwIP stack (one per process, hence a process of its own).
//
//   tarvolo-fake-tunnel-device --fd N --prefix fd00:7a:: --rsd-port P
//                              [--mode echo] [--port Q:MODE]...
//
// The phone is prefix+1, the client prefix+2. Modes: echo. When built with
// the fake iPhone library (TARVOLO_HAVE_FAKE_IPHONE), also rsd and dtx.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/ios/cdtunnel.h"
#include "engine/ios/lwip_stack.h"
#include "engine/ios/packet_link.h"

#if defined(TARVOLO_HAVE_FAKE_IPHONE)
#include "fakes/fake_iphone.h"
#endif

namespace {

using namespace tarvolo::ios;
using namespace std::chrono_literals;

using ConnectionHandler = std::function<void(ByteStream&)>;

#if defined(TARVOLO_HAVE_FAKE_IPHONE)
tarvolo::test::FakePeerOptions& phone_options() {
  static tarvolo::test::FakePeerOptions options;
  return options;
}
tarvolo::test::PeerLog phone_log;
std::atomic<bool> phone_stop{false};
uint16_t phone_dtx_port = 0;
#endif

void serve_echo(ByteStream& stream) {
  for (;;) {
    const std::string data = stream.receive(64 * 1024, 1000ms);
    if (!data.empty()) stream.send_all(data, 5000ms);
  }
}

ConnectionHandler handler_for(const std::string& mode) {
  if (mode == "echo") return serve_echo;
#if defined(TARVOLO_HAVE_FAKE_IPHONE)
  // The fake iPhone's RemoteXPC and DTX services, as behind a real tunnel.
  if (mode == "rsd")
    return [](ByteStream& stream) {
      tarvolo::test::serve_rsd(stream, phone_options(), phone_dtx_port, phone_log, phone_stop);
    };
  if (mode == "dtx")
    return [](ByteStream& stream) {
      tarvolo::test::serve_dtx(stream, phone_options(), phone_log, phone_stop);
    };
#endif
  return nullptr;
}

void serve_port(const std::shared_ptr<LwipInterface>& iface, uint16_t port,
                const ConnectionHandler& handler) {
  auto listener = iface->listen(port);
  std::thread([iface, listener = std::shared_ptr<LwipListener>(std::move(listener)), handler] {
    try {
      while (iface->is_up()) {
        std::shared_ptr<ByteStream> stream = listener->accept(500ms);
        if (!stream) continue;
        std::thread([stream, handler] {
          try {
            handler(*stream);
          } catch (const std::exception&) {
            // the client went away
          }
          stream->close();
        }).detach();
      }
    } catch (const std::exception&) {
    }
  }).detach();
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "fake tunnel device: %s\n", why);
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int fd = -1;
  std::string prefix = "fd00:7a::";
  uint16_t rsd_port = 58783;
  std::string mode = "echo";
  std::vector<std::pair<uint16_t, std::string>> ports;
  std::string udid, log_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--fd") {
      fd = std::atoi(value.c_str());
    } else if (key == "--prefix") {
      prefix = value;
    } else if (key == "--rsd-port") {
      rsd_port = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (key == "--mode") {
      mode = value;
    } else if (key == "--udid") {
      udid = value;
    } else if (key == "--log") {
      log_path = value;
    } else if (key == "--port") {
      const auto colon = value.find(':');
      if (colon == std::string::npos) usage("--port wants PORT:MODE");
      ports.emplace_back(static_cast<uint16_t>(std::atoi(value.substr(0, colon).c_str())),
                         value.substr(colon + 1));
    } else {
      usage("unknown option");
    }
  }
  if (fd < 0) usage("--fd missing");
  ports.insert(ports.begin(), {rsd_port, mode});
#if defined(TARVOLO_HAVE_FAKE_IPHONE)
  if (!udid.empty()) phone_options().udid = udid;
  for (const auto& [port, port_mode] : ports)
    if (port_mode == "dtx" && phone_dtx_port == 0) phone_dtx_port = port;
  if (!log_path.empty()) {
    // Line per call, flushed at once: the test reads it while we run.
    FILE* log = std::fopen(log_path.c_str(), "a");
    if (!log) usage("cannot open --log");
    phone_log.set_sink([log](const tarvolo::test::PeerCall& call) {
      std::fprintf(log, "%s %.17g %.17g\n", call.name.c_str(), call.lat, call.lng);
      std::fflush(log);
    });
  }
#else
  (void)udid;
  (void)log_path;
#endif
  std::vector<ConnectionHandler> handlers;
  for (const auto& [port, port_mode] : ports) {
    handlers.push_back(handler_for(port_mode));
    if (!handlers.back()) usage("unknown mode");
  }

  try {
    auto link = std::make_unique<SocketPacketLink>(fd);
    std::string rest;
    const uint32_t mtu = parse_cdtunnel_request(
        receive_cdtunnel_frame(*link, std::chrono::steady_clock::now() + 10s, rest));
    CdTunnelParameters params{prefix + "2", mtu, "ffff:ffff:ffff:ffff::", prefix + "1", rsd_port};

    // Ports listen before the answer goes out, as on the phone: the client
    // dials right after it. Nothing else writes to the link until then.
    PacketLink& raw_link = *link;
    LwipInterfaceConfig config;
    config.local_address = params.server_address;
    auto iface = LwipInterface::open(std::move(link), config, std::move(rest));
    for (size_t i = 0; i < ports.size(); ++i) serve_port(iface, ports[i].first, handlers[i]);
    raw_link.send(encode_cdtunnel_response(params), 5000ms);
    // Runs until the client's end of the link goes away.
    while (!iface->wait_down(3600s)) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake tunnel device: %s\n", e.what());
    std::_Exit(1);
  }
  std::_Exit(0);
}
