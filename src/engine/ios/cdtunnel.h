#pragma once
// The CoreDeviceProxy tunnel handshake ("CDTunnel" + u16 BE length + JSON)
// and the splitting of the raw IPv6 packets that follow it. No I/O here
// except the two helpers that run a handshake over a PacketLink.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvolo::ios {

class PacketLink;

// Malformed or unexpected handshake or packet data from the other side.
class CdTunnelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr uint32_t CD_TUNNEL_REQUEST_MTU = 16000;
// The handshake JSON is a few hundred bytes; anything far larger is not one.
inline constexpr size_t CD_TUNNEL_MAX_BODY = 16 * 1024;

struct CdTunnelParameters {
  std::string client_address;  // IPv6 literal, ours on the tunnel
  uint32_t mtu = 0;
  std::string netmask;         // IPv6 literal
  std::string server_address;  // IPv6 literal, the phone's side
  uint16_t server_rsd_port = 0;
};

// A framed handshake message around `json`.
[[nodiscard]] std::string encode_cdtunnel_frame(std::string_view json);
[[nodiscard]] std::string encode_cdtunnel_request(uint32_t mtu = CD_TUNNEL_REQUEST_MTU);
[[nodiscard]] std::string encode_cdtunnel_response(const CdTunnelParameters& params);

// Size of the whole frame at the start of `buffered` once its header is in,
// nullopt while more bytes are needed. Throws on a wrong magic (checked on the
// bytes there are) or a length of 0 or above CD_TUNNEL_MAX_BODY.
[[nodiscard]] std::optional<size_t> cdtunnel_frame_size(std::string_view buffered);

// The body of a response; throws CdTunnelError when an address, the netmask,
// the MTU or the port is missing or out of range (its `type` is not checked).
[[nodiscard]] CdTunnelParameters parse_cdtunnel_response(std::string_view json);
// The mtu the client asked for; throws CdTunnelError on a malformed request.
[[nodiscard]] uint32_t parse_cdtunnel_request(std::string_view json);

// Reads one frame from `link` before `deadline` and returns its body; bytes
// that came after the frame are left in `rest`. Throws CdTunnelError or
// StreamError.
[[nodiscard]] std::string receive_cdtunnel_frame(PacketLink& link,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::string& rest);

// Cuts the raw stream after the handshake into IPv6 packets: 40-byte header,
// payload length (BE u16) at offset 4, version nibble 6. Holds at most one
// partial packet.
class Ipv6PacketSplitter {
 public:
  static constexpr size_t HEADER_SIZE = 40;
  explicit Ipv6PacketSplitter(size_t max_packet = HEADER_SIZE + 0xFFFF) : max_packet_(max_packet) {}

  // Calls `on_packet` for every packet completed by `bytes` (views valid only
  // during the call). Throws CdTunnelError on a non-IPv6 or oversized packet;
  // the splitter is unusable afterwards.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& on_packet);
  [[nodiscard]] size_t buffered() const { return partial_.size(); }

 private:
  // Length of the packet starting at `p` (at least 6 bytes there); throws.
  [[nodiscard]] size_t packet_size(const char* p) const;

  size_t max_packet_;
  std::string partial_;
};

}  // namespace tarvolo::ios
