// libFuzzer target: the tunnel handshake answer and the raw packet stream
// that follows it, both straight from the phone.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/ios/cdtunnel.h"

using namespace tarvolo::ios;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    (void)parse_cdtunnel_response(bytes);
  } catch (const CdTunnelError&) {
  }
  Ipv6PacketSplitter splitter(1500);
  const size_t chunk = size ? 1 + data[0] % 97 : 1;
  try {
    for (size_t at = 0; at < size; at += chunk) {
      splitter.feed(bytes.substr(at, chunk), [](std::string_view packet) {
        // Every packet is a whole IPv6 packet of the length its header names.
        if (packet.size() < 40 || (static_cast<uint8_t>(packet[0]) >> 4) != 6) std::abort();
        const size_t length =
            40 + (static_cast<uint8_t>(packet[4]) << 8 | static_cast<uint8_t>(packet[5]));
        if (packet.size() != length) std::abort();
      });
      if (splitter.buffered() > 1500) std::abort();
    }
  } catch (const CdTunnelError&) {
  }
  return 0;
}
