#pragma once
// Service discovery (RSD) over a live RemoteXPC link: the HTTP/2 opening,
// the client handshake and the device's answer listing its services.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/ios/byte_stream.h"
#include "engine/ios/xpc_codec.h"

namespace tarvolo::ios {

// The device's answer made no sense as a handshake.
class RsdError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RsdHandshake {
  std::string udid;                          // Properties.UniqueDeviceID
  std::string product_type;                  // "" when absent
  std::string os_version;                    // "" when absent
  std::optional<uint64_t> ecid;              // Properties.UniqueChipID
  std::map<std::string, uint16_t> services;  // name -> port
};

struct RsdHandshakeOptions {
  std::chrono::milliseconds timeout{10000};  // the whole exchange
  std::chrono::milliseconds send_timeout{5000};
  // Bytes the device may send before its answer is complete.
  size_t max_received = 8 * 1024 * 1024;
};

// Runs the handshake over `stream`. Throws StreamError, Http2Error, XpcError
// or RsdError; `stream` is closed whenever it throws.
[[nodiscard]] RsdHandshake rsd_handshake(ByteStream& stream,
                                         const RsdHandshakeOptions& options = {});

// The handshake fields of the device's first non-empty dictionary. Services
// whose port is not a decimal in 1..65535 are left out.
[[nodiscard]] RsdHandshake parse_rsd_handshake(const XpcValue& reply);

// The dictionary real tools send once the streams are open.
[[nodiscard]] XpcMessage rsd_client_handshake_message();

}  // namespace tarvolo::ios
