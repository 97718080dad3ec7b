#pragma once
// DTX (instruments) messages: the 32-byte fragment header, the 16-byte
// payload header, the auxiliary primitive dictionary and the acknowledgement
// a device message asking for a reply gets. Little-endian throughout.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/ios/ns_keyed_archiver.h"

namespace tarvolo::ios {

class DtxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr uint32_t DTX_MAGIC = 0x1F3D5B79;
inline constexpr size_t DTX_HEADER_SIZE = 32;
inline constexpr size_t DTX_PAYLOAD_HEADER_SIZE = 16;

// Payload message types.
inline constexpr uint32_t DTX_ACK = 0;
inline constexpr uint32_t DTX_DATA = 1;
inline constexpr uint32_t DTX_DISPATCH = 2;
inline constexpr uint32_t DTX_OBJECT = 3;
inline constexpr uint32_t DTX_ERROR = 4;
inline constexpr uint32_t DTX_BARRIER = 5;
inline constexpr uint32_t DTX_PRIMITIVE = 6;
inline constexpr uint32_t DTX_COMPRESSED = 7;
inline constexpr uint32_t DTX_COMPRESSED_LZ4 = 0x0707;

// One value of the auxiliary primitive dictionary.
struct DtxNull {
  bool operator==(const DtxNull&) const = default;
};
struct DtxBuffer {  // usually an NSKeyedArchive
  std::string bytes;
  bool operator==(const DtxBuffer&) const = default;
};
struct DtxAuxEntry;
struct DtxDictionary {  // a nested primitive dictionary
  std::vector<DtxAuxEntry> entries;
  bool operator==(const DtxDictionary& other) const;
};
using DtxPrimitive =
    std::variant<DtxNull, std::string, DtxBuffer, int32_t, int64_t, double, DtxDictionary>;

struct DtxAuxEntry {
  DtxPrimitive key;  // null for positional arguments
  DtxPrimitive value;
  bool operator==(const DtxAuxEntry&) const = default;
};
using DtxAux = std::vector<DtxAuxEntry>;
inline bool DtxDictionary::operator==(const DtxDictionary& other) const {
  return entries == other.entries;
}

struct DtxMessage {
  uint32_t identifier = 0;
  uint32_t conversation_index = 0;  // 0 from the initiator, then +1 per answer
  int32_t channel_code = 0;
  bool expects_reply = false;
  uint32_t message_type = DTX_DISPATCH;
  DtxAux aux;
  // Usually an NSKeyedArchive. For compressed types, everything after the
  // payload header, undecoded (aux then stays empty).
  std::string payload;
  // Why the aux could not be read (then it stays empty). Such a message is
  // still delivered, so only its own request fails, not the link.
  std::string aux_error;
  bool operator==(const DtxMessage&) const = default;
};

struct DtxFragmentHeader {
  uint16_t index = 0;
  uint16_t count = 1;
  // This fragment's body; for fragment 0 of several, the assembled total.
  uint32_t data_size = 0;
  uint32_t identifier = 0;
  uint32_t conversation_index = 0;
  int32_t channel_code = 0;
  uint32_t flags = 0;  // bit 0: expects reply
};

[[nodiscard]] std::string encode_dtx_aux(const DtxAux& aux);  // empty for no entries
// Type words are read through their low byte (flag bits sit above it).
// Throws DtxError on an unknown type or a cut-off value.
[[nodiscard]] DtxAux decode_dtx_aux(std::string_view blob);

// One fragment: header, payload header, aux, payload.
[[nodiscard]] std::string encode_dtx_message(const DtxMessage& message);

[[nodiscard]] DtxFragmentHeader decode_dtx_fragment_header(std::string_view header);
// The message from its header and assembled body (payload header onwards).
// Throws on broken framing; an unreadable aux only sets `aux_error`.
[[nodiscard]] DtxMessage decode_dtx_body(const DtxFragmentHeader& header, std::string_view body);

// Positional arguments: entries with null keys.
[[nodiscard]] DtxAux dtx_arguments(std::vector<DtxPrimitive> values);
[[nodiscard]] DtxBuffer dtx_archived(const ArchiveValue& value);

// A method call: payload = the archived selector.
[[nodiscard]] DtxMessage make_dtx_dispatch(uint32_t identifier, int32_t channel_code,
                                           std::string_view selector, DtxAux arguments,
                                           bool expects_reply);

// The 48-byte acknowledgement of `received`: same identifier and channel
// code, next conversation index, message type 0 and no content.
[[nodiscard]] DtxMessage make_dtx_ack(const DtxMessage& received);

// Channel codes carry the direction: the side that opened channel N starts
// its messages on +N, the other side starts its own on -N, and a reply keeps
// the code of the message it answers. This is N for either sign.
[[nodiscard]] uint32_t dtx_channel_number(int32_t channel_code);

}  // namespace tarvolo::ios
