#pragma once
// Client of the privileged tunnel daemon's local listing: which iPhones have
// a kernel tunnel and where each tunnel's service discovery listens.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ios/byte_stream.h"

namespace tarvolo::ios {

inline constexpr std::string_view DEFAULT_TUNNELD_ADDRESS = "127.0.0.1:49151";
inline constexpr const char* TUNNELD_ADDRESS_VARIABLE = "TARVOLO_TUNNELD_ADDRESS";

class TunneldClient {
 public:
  // `address` is "host:port" ("[v6]:port" for IPv6) with an address literal
  // or "localhost"; empty means $TARVOLO_TUNNELD_ADDRESS, else the default.
  explicit TunneldClient(std::string address = {},
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

  [[nodiscard]] const std::string& address() const { return address_; }
  // The daemon's tunnels in its own order; each is dialled over kernel TCP.
  // Throws std::runtime_error when the daemon is not running or answers
  // something that is not its listing.
  [[nodiscard]] std::vector<TunnelAddress> list() const;

 private:
  std::string address_;
  std::string host_;
  uint16_t port_ = 0;
  std::chrono::milliseconds timeout_;
};

// The listing `{"<udid>": [{"tunnel-address", "tunnel-port", "interface"}]}`.
// Entries without a usable address or port are left out.
[[nodiscard]] std::vector<TunnelAddress> parse_tunneld_listing(
    std::string_view json, std::shared_ptr<StreamDialer> dialer);

}  // namespace tarvolo::ios
