#pragma once
// XPC objects and the RemoteXPC message wrapper as they travel over the
// HTTP/2 streams of an iOS 17+ device: little-endian, 4-byte aligned.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ios/variant_value.h"

namespace tarvolo::ios {

class XpcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Wrapper flags.
inline constexpr uint32_t XPC_FLAG_ALWAYS_SET = 0x1;
inline constexpr uint32_t XPC_FLAG_PING = 0x2;
inline constexpr uint32_t XPC_FLAG_DATA_PRESENT = 0x100;
inline constexpr uint32_t XPC_FLAG_WANTING_REPLY = 0x10000;
inline constexpr uint32_t XPC_FLAG_REPLY = 0x20000;
inline constexpr uint32_t XPC_FLAG_FILE_TX_STREAM_REQUEST = 0x100000;
inline constexpr uint32_t XPC_FLAG_FILE_TX_STREAM_RESPONSE = 0x200000;
inline constexpr uint32_t XPC_FLAG_INIT_HANDSHAKE = 0x400000;

inline constexpr uint32_t XPC_WRAPPER_MAGIC = 0x29B00B92;
inline constexpr size_t XPC_WRAPPER_SIZE = 24;
// Objects nested deeper than this are refused rather than recursed into.
inline constexpr int XPC_MAX_DEPTH = 64;

class XpcValue;
struct XpcEntry;

struct XpcNull {
  bool operator==(const XpcNull&) const = default;
};
struct XpcDate {
  int64_t nanoseconds = 0;  // since the Unix epoch
  bool operator==(const XpcDate&) const = default;
};
struct XpcData {
  std::string bytes;
  bool operator==(const XpcData&) const = default;
};
struct XpcUuid {
  std::array<uint8_t, 16> bytes{};  // RFC 4122 order
  bool operator==(const XpcUuid&) const = default;
};
using XpcArray = std::vector<XpcValue>;
// Entries in wire order; keys are not required to be unique.
using XpcDictionary = std::vector<XpcEntry>;
struct XpcFileTransfer {
  uint64_t message_id = 0;
  XpcDictionary info;  // {"s": uint64 size}
  bool operator==(const XpcFileTransfer& other) const;
};

class XpcValue
    : public VariantValue<XpcNull, bool, int64_t, uint64_t, double, XpcDate, XpcData, std::string,
                          XpcUuid, XpcArray, XpcDictionary, XpcFileTransfer> {
 public:
  using VariantValue::VariantValue;
  // First value under `key` when this is a dictionary, else null.
  [[nodiscard]] const XpcValue* find(std::string_view key) const;
};

struct XpcEntry {
  std::string key;
  XpcValue value;
  bool operator==(const XpcEntry&) const = default;
};

struct XpcMessage {
  uint32_t flags = XPC_FLAG_ALWAYS_SET;
  uint64_t message_id = 0;
  std::optional<XpcValue> body;  // none: a bare 24-byte wrapper
  bool operator==(const XpcMessage&) const = default;
};

[[nodiscard]] std::string encode_xpc_object(const XpcValue& value);
// Exactly one object filling `bytes`.
[[nodiscard]] XpcValue decode_xpc_object(std::string_view bytes);

[[nodiscard]] std::string encode_xpc_message(const XpcMessage& message);
// Exactly one message filling `bytes`.
[[nodiscard]] XpcMessage decode_xpc_message(std::string_view bytes);

// Total size of the message that starts `buffer`, once its 24-byte wrapper is
// there; none while fewer bytes are at hand. Throws on a bad magic or a size
// above `max_size`.
[[nodiscard]] std::optional<size_t> xpc_message_size(std::string_view buffer, size_t max_size);

}  // namespace tarvolo::ios
