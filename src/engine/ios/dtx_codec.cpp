/*
 * Converts DTX messages to and from bytes. encode_dtx_message writes each message whole as one
 * fragment: the 32-byte header, the 16-byte payload header, the aux blob and the payload. Reading
 * takes two steps: decode_dtx_fragment_header checks a 32-byte header, then decode_dtx_body reads
 * the assembled body after it. The aux blob is a 16-byte header followed by alternating key and
 * value primitives, each led by a type word; nested dictionaries reuse that layout and are read
 * recursively up to a fixed depth.
 */
#include "engine/ios/dtx_codec.h"

#include <cstdio>
#include <limits>

#include "engine/ios/byte_io.h"

namespace tarvolo::ios {
namespace {

using Reader = bytes::Reader<DtxError>;

// First word of the aux header: the capacity of the sender's buffer, which
// in every capture is the blob size rounded up to 512, less the header.
uint32_t aux_capacity(size_t blob_size) {
  // Example: a 56-byte blob rounds up to 512, giving 496; a 600-byte blob rounds up to 1024,
  // giving 1008. The caller passes at least the 16 header bytes.
  return static_cast<uint32_t>((blob_size + 511) / 512 * 512 - 16);
}

enum AuxType : uint32_t {
  AUX_STRING = 1,
  AUX_BUFFER = 2,
  AUX_INT32 = 3,
  AUX_INT64 = 6,
  AUX_DOUBLE = 9,
  AUX_NULL = 10,
  AUX_DICTIONARY = 0xF0,
};
// Dictionaries nest this deep at most; deeper input is refused, not recursed.
constexpr int MAX_AUX_DEPTH = 8;

// Lengths are written as 32-bit fields, so anything over 4294967295 bytes throws rather than being
// truncated.
uint32_t checked_u32(size_t n, const char* what) {
  if (n > std::numeric_limits<uint32_t>::max()) throw DtxError(std::string(what) + " too large");
  return static_cast<uint32_t>(n);
}

// A string or buffer is a type word, a 32-bit length and the raw bytes; "ab" as a string takes 4 +
// 4 + 2 = 10 bytes.
void put_bytes(std::string& out, uint32_t type, std::string_view bytes) {
  bytes::put_le<uint32_t>(out, type);
  bytes::put_le<uint32_t>(out, checked_u32(bytes.size(), "DTX aux value"));
  out += bytes;
}

void put_dictionary_body(std::string& out, const DtxAux& entries);

// The dictionary body is encoded first because its length is written before it. Null is a lone
// type word with no length or data.
void put_primitive(std::string& out, const DtxPrimitive& value) {
  if (const auto* dict = std::get_if<DtxDictionary>(&value)) {
    std::string body;
    put_dictionary_body(body, dict->entries);
    bytes::put_le<uint32_t>(out, AUX_DICTIONARY);
    bytes::put_le<uint32_t>(out, 0);
    bytes::put_le<uint64_t>(out, body.size());
    out += body;
  } else if (std::holds_alternative<DtxNull>(value)) {
    bytes::put_le<uint32_t>(out, AUX_NULL);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    put_bytes(out, AUX_STRING, *s);
  } else if (const auto* b = std::get_if<DtxBuffer>(&value)) {
    put_bytes(out, AUX_BUFFER, b->bytes);
  } else if (const auto* i32 = std::get_if<int32_t>(&value)) {
    bytes::put_le<uint32_t>(out, AUX_INT32);
    bytes::put_le<int32_t>(out, *i32);
  } else if (const auto* i64 = std::get_if<int64_t>(&value)) {
    bytes::put_le<uint32_t>(out, AUX_INT64);
    bytes::put_le<int64_t>(out, *i64);
  } else if (const auto* d = std::get_if<double>(&value)) {
    bytes::put_le<uint32_t>(out, AUX_DOUBLE);
    bytes::put_f64_le(out, *d);
  }
}

// Keys and values alternate with no count or separator; the reader finds the end from the
// enclosing length.
void put_dictionary_body(std::string& out, const DtxAux& entries) {
  for (const auto& entry : entries) {
    put_primitive(out, entry.key);
    put_primitive(out, entry.value);
  }
}

DtxAux read_entries(Reader& in, int depth);

// Only the low byte selects the type, so flag bits above it are ignored, but the whole word
// appears in the error text.
DtxPrimitive read_primitive(Reader& in, int depth) {
  const uint32_t word = in.le<uint32_t>("DTX aux type");
  const uint32_t type = word & 0xFF;
  switch (type) {
    case AUX_DICTIONARY: {
      // Laid out like the aux blob itself: type word, reserved word, u64 length.
      if (depth >= MAX_AUX_DEPTH) throw DtxError("DTX aux dictionaries nested too deep");
      in.skip(4, "DTX aux dictionary");
      const uint64_t length = in.le<uint64_t>("DTX aux dictionary");
      // The 64-bit length is checked against what is left before narrowing to size_t, and the
      // inner reader confines the entries to exactly these bytes.
      if (length > in.remaining()) throw DtxError("truncated DTX aux dictionary");
      Reader inner(in.take(static_cast<size_t>(length), "DTX aux dictionary"));
      return DtxDictionary{read_entries(inner, depth + 1)};
    }
    case AUX_NULL:
      return DtxNull{};
    case AUX_STRING: {
      const uint32_t length = in.le<uint32_t>("DTX aux string");
      return std::string(in.take(length, "DTX aux string"));
    }
    case AUX_BUFFER: {
      const uint32_t length = in.le<uint32_t>("DTX aux buffer");
      return DtxBuffer{std::string(in.take(length, "DTX aux buffer"))};
    }
    case AUX_INT32:
      return in.le<int32_t>("DTX aux int32");
    case AUX_INT64:
      return in.le<int64_t>("DTX aux int64");
    case AUX_DOUBLE:
      return in.f64("DTX aux double");
    default: {
      char text[48];
      std::snprintf(text, sizeof text, "unsupported DTX aux type 0x%x", word);
      throw DtxError(text);
    }
  }
}

DtxAux read_entries(Reader& in, int depth) {
  DtxAux aux;
  while (!in.at_end()) {
    // The key is read into its own variable so it is read before its value; a key left without a
    // value fails on the value's type word.
    DtxPrimitive key = read_primitive(in, depth);
    aux.push_back({std::move(key), read_primitive(in, depth)});
  }
  return aux;
}

bool is_compressed(uint32_t message_type) {
  return message_type == DTX_COMPRESSED || message_type == DTX_COMPRESSED_LZ4;
}

}  // namespace

std::string encode_dtx_aux(const DtxAux& aux) {
  // No entries give an empty blob, which the message then reports as aux size 0.
  if (aux.empty()) return {};
  std::string body;
  put_dictionary_body(body, aux);
  std::string out;
  // Capacity is computed from the whole blob, header included, then a zero word and the body
  // length.
  bytes::put_le<uint32_t>(out, aux_capacity(16 + body.size()));
  bytes::put_le<uint32_t>(out, 0);
  bytes::put_le<uint64_t>(out, body.size());
  return out + body;
}

DtxAux decode_dtx_aux(std::string_view blob) {
  Reader in(blob);
  // Capacity and the reserved word are skipped unchecked; only the body length must equal the
  // bytes that follow, e.g. 24 for a 40-byte blob.
  in.skip(8, "DTX aux header");
  if (in.le<uint64_t>("DTX aux header") != in.remaining())
    throw DtxError("DTX aux length does not match its blob");
  return read_entries(in, 0);
}

std::string encode_dtx_message(const DtxMessage& message) {
  const std::string aux = encode_dtx_aux(message.aux);
  const size_t total = aux.size() + message.payload.size();
  // Counts payload header, aux and payload; checking it here also keeps the two 32-bit size fields
  // below in range. Example: no aux and no payload give 16 and a 48-byte message.
  const uint32_t data_size = checked_u32(DTX_PAYLOAD_HEADER_SIZE + total, "DTX message");
  std::string out;
  out.reserve(DTX_HEADER_SIZE + data_size);
  bytes::put_le<uint32_t>(out, DTX_MAGIC);
  bytes::put_le<uint32_t>(out, DTX_HEADER_SIZE);
  // Fragment index 0 of count 1.
  bytes::put_le<uint16_t>(out, 0);
  bytes::put_le<uint16_t>(out, 1);
  bytes::put_le<uint32_t>(out, data_size);
  bytes::put_le<uint32_t>(out, message.identifier);
  bytes::put_le<uint32_t>(out, message.conversation_index);
  bytes::put_le<int32_t>(out, message.channel_code);
  bytes::put_le<uint32_t>(out, message.expects_reply ? 1 : 0);
  // The 16-byte payload header starts here: type, aux size, aux-plus-payload size, a zero word.
  bytes::put_le<uint32_t>(out, message.message_type);
  bytes::put_le<uint32_t>(out, static_cast<uint32_t>(aux.size()));
  bytes::put_le<uint32_t>(out, static_cast<uint32_t>(total));
  bytes::put_le<uint32_t>(out, 0);
  out += aux;
  out += message.payload;
  return out;
}

DtxFragmentHeader decode_dtx_fragment_header(std::string_view header) {
  Reader in(header);
  if (in.le<uint32_t>("DTX header") != DTX_MAGIC) throw DtxError("bad DTX magic");
  if (in.le<uint32_t>("DTX header") != DTX_HEADER_SIZE)
    throw DtxError("unexpected DTX header size");
  DtxFragmentHeader out;
  out.index = in.le<uint16_t>("DTX header");
  out.count = in.le<uint16_t>("DTX header");
  out.data_size = in.le<uint32_t>("DTX header");
  out.identifier = in.le<uint32_t>("DTX header");
  out.conversation_index = in.le<uint32_t>("DTX header");
  out.channel_code = in.le<int32_t>("DTX header");
  out.flags = in.le<uint32_t>("DTX header");
  // A count of 0 or an index past the last fragment is refused; data_size is passed on unchecked.
  if (out.count == 0 || out.index >= out.count) throw DtxError("bad DTX fragment numbering");
  return out;
}

DtxMessage decode_dtx_body(const DtxFragmentHeader& header, std::string_view body) {
  Reader in(body);
  DtxMessage message;
  message.identifier = header.identifier;
  message.conversation_index = header.conversation_index;
  message.channel_code = header.channel_code;
  message.expects_reply = (header.flags & 1) != 0;
  message.message_type = in.le<uint32_t>("DTX payload header");
  const uint32_t aux_size = in.le<uint32_t>("DTX payload header");
  const uint32_t total = in.le<uint32_t>("DTX payload header");
  in.skip(4, "DTX payload header");
  // Compressed bodies skip the size checks and aux decoding; the caller gets the raw bytes.
  if (is_compressed(message.message_type)) {
    message.payload = std::string(in.rest());
    return message;
  }
  // Otherwise the sizes must agree exactly: total covers everything after the payload header, and
  // the aux lies within it.
  if (total != in.remaining() || aux_size > total)
    throw DtxError("DTX payload sizes do not match the message");
  const std::string_view aux = in.take(aux_size, "DTX aux");
  if (aux_size > 0) {
    // Aux errors are caught here while the framing errors above still throw; the payload is filled
    // in either way.
    try {
      message.aux = decode_dtx_aux(aux);
    } catch (const DtxError& e) {
      message.aux_error = e.what();
    }
  }
  message.payload = std::string(in.rest());
  return message;
}

DtxAux dtx_arguments(std::vector<DtxPrimitive> values) {
  DtxAux aux;
  for (auto& value : values) aux.push_back({DtxNull{}, std::move(value)});
  return aux;
}

DtxBuffer dtx_archived(const ArchiveValue& value) { return DtxBuffer{encode_keyed_archive(value)}; }

DtxMessage make_dtx_dispatch(uint32_t identifier, int32_t channel_code, std::string_view selector,
                             DtxAux arguments, bool expects_reply) {
  DtxMessage message;
  message.identifier = identifier;
  message.channel_code = channel_code;
  message.expects_reply = expects_reply;
  message.message_type = DTX_DISPATCH;
  message.aux = std::move(arguments);
  // conversation_index stays 0, marking this side as the initiator.
  message.payload = encode_keyed_archive(std::string(selector));
  return message;
}

DtxMessage make_dtx_ack(const DtxMessage& received) {
  DtxMessage ack;
  ack.identifier = received.identifier;
  // No aux, no payload and expects_reply false, so it encodes to the bare 48 bytes.
  ack.conversation_index = received.conversation_index + 1;
  ack.channel_code = received.channel_code;
  ack.message_type = DTX_ACK;
  return ack;
}

uint32_t dtx_channel_number(int32_t channel_code) {
  // Negating through int64_t keeps INT32_MIN from overflowing; it becomes 2147483648. Example: -3
  // and 3 both give 3.
  return channel_code < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(channel_code))
                          : static_cast<uint32_t>(channel_code);
}

}  // namespace tarvolo::ios
