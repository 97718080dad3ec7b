#include "engine/ios/xpc_codec.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/ios/byte_io.h"

namespace tarvolo::ios {
namespace {

using Reader = bytes::Reader<XpcError>;

constexpr uint32_t BODY_MAGIC = 0x42133742;
constexpr uint32_t BODY_VERSION = 5;

enum Tag : uint32_t {
  TAG_NULL = 0x1000,
  TAG_BOOL = 0x2000,
  TAG_INT64 = 0x3000,
  TAG_UINT64 = 0x4000,
  TAG_DOUBLE = 0x5000,
  TAG_DATE = 0x7000,
  TAG_DATA = 0x8000,
  TAG_STRING = 0x9000,
  TAG_UUID = 0xA000,
  TAG_ARRAY = 0xE000,
  TAG_DICTIONARY = 0xF000,
  TAG_FILE_TRANSFER = 0x1A000,
};

std::string hex(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", value);
  return buf;
}

void pad4(std::string& out) { out.append(bytes::align4(out.size()) - out.size(), '\0'); }

uint32_t checked_u32(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) throw XpcError("XPC object too large");
  return static_cast<uint32_t>(n);
}

void encode(std::string& out, const XpcValue& value, int depth);

void encode_dictionary(std::string& out, const XpcDictionary& dict, int depth) {
  bytes::put_le<uint32_t>(out, TAG_DICTIONARY);
  const size_t length_at = out.size();
  bytes::put_le<uint32_t>(out, 0);  // patched below
  bytes::put_le<uint32_t>(out, checked_u32(dict.size()));
  for (const auto& entry : dict) {
    if (entry.key.find('\0') != std::string::npos)
      throw XpcError("XPC dictionary key contains a NUL byte");
    out += entry.key;
    out.push_back('\0');
    pad4(out);
    encode(out, entry.value, depth + 1);
  }
  std::string patch;
  bytes::put_le<uint32_t>(patch, checked_u32(out.size() - length_at - 4));
  out.replace(length_at, 4, patch);
}

void encode(std::string& out, const XpcValue& value, int depth) {
  if (depth > XPC_MAX_DEPTH) throw XpcError("XPC object nested too deeply");
  const auto& v = value.storage();
  if (std::holds_alternative<XpcNull>(v)) {
    bytes::put_le<uint32_t>(out, TAG_NULL);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    bytes::put_le<uint32_t>(out, TAG_BOOL);
    bytes::put_le<uint32_t>(out, *b ? 1 : 0);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    bytes::put_le<uint32_t>(out, TAG_INT64);
    bytes::put_le<int64_t>(out, *i);
  } else if (const auto* u = std::get_if<uint64_t>(&v)) {
    bytes::put_le<uint32_t>(out, TAG_UINT64);
    bytes::put_le<uint64_t>(out, *u);
  } else if (const auto* d = std::get_if<double>(&v)) {
    bytes::put_le<uint32_t>(out, TAG_DOUBLE);
    bytes::put_f64_le(out, *d);
  } else if (const auto* date = std::get_if<XpcDate>(&v)) {
    bytes::put_le<uint32_t>(out, TAG_DATE);
    bytes::put_le<int64_t>(out, date->nanoseconds);
  } else if (const auto* data = std::get_if<XpcData>(&v)) {
    bytes::put_le<uint32_t>(out, TAG_DATA);
    bytes::put_le<uint32_t>(out, checked_u32(data->bytes.size()));
    out += data->bytes;
    pad4(out);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    bytes::put_le<uint32_t>(out, TAG_STRING);
    bytes::put_le<uint32_t>(out, checked_u32(s->size() + 1));
    out += *s;
    out.push_back('\0');
    pad4(out);
  } else if (const auto* uuid = std::get_if<XpcUuid>(&v)) {
    bytes::put_le<uint32_t>(out, TAG_UUID);
    out.append(reinterpret_cast<const char*>(uuid->bytes.data()), uuid->bytes.size());
  } else if (const auto* array = std::get_if<XpcArray>(&v)) {
    bytes::put_le<uint32_t>(out, TAG_ARRAY);
    const size_t length_at = out.size();
    bytes::put_le<uint32_t>(out, 0);
    bytes::put_le<uint32_t>(out, checked_u32(array->size()));
    for (const auto& item : *array) encode(out, item, depth + 1);
    std::string patch;
    bytes::put_le<uint32_t>(patch, checked_u32(out.size() - length_at - 4));
    out.replace(length_at, 4, patch);
  } else if (const auto* dict = std::get_if<XpcDictionary>(&v)) {
    encode_dictionary(out, *dict, depth);
  } else if (const auto* ft = std::get_if<XpcFileTransfer>(&v)) {
    bytes::put_le<uint32_t>(out, TAG_FILE_TRANSFER);
    bytes::put_le<uint64_t>(out, ft->message_id);
    encode_dictionary(out, ft->info, depth + 1);
  }
}

XpcValue decode(Reader& in, int depth);

// Reads the u32 byte length of an array or dictionary and hands back a reader
// over exactly that many bytes, which must all be used.
Reader container(Reader& in, const char* what) {
  const uint32_t length = in.le<uint32_t>(what);
  if (length < 4) throw XpcError(std::string("bad ") + what + " length");
  return Reader(in.take(length, what));
}

uint32_t element_count(Reader& body, const char* what) {
  const uint32_t count = body.le<uint32_t>(what);
  // Every element takes at least four bytes: a count above that is a lie.
  if (count > body.remaining() / 4) throw XpcError(std::string("bad ") + what + " count");
  return count;
}

XpcDictionary decode_dictionary(Reader& in, int depth) {
  Reader body = container(in, "XPC dictionary");
  const uint32_t count = element_count(body, "XPC dictionary");
  XpcDictionary dict;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string_view rest = body.rest();
    const size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) throw XpcError("unterminated XPC dictionary key");
    std::string key(rest.substr(0, nul));
    body.skip(bytes::align4(nul + 1), "XPC dictionary key");
    dict.push_back({std::move(key), decode(body, depth + 1)});
  }
  if (!body.at_end()) throw XpcError("XPC dictionary length does not match its entries");
  return dict;
}

XpcValue decode(Reader& in, int depth) {
  if (depth > XPC_MAX_DEPTH) throw XpcError("XPC object nested too deeply");
  const uint32_t tag = in.le<uint32_t>("XPC type");
  switch (tag) {
    case TAG_NULL:
      return XpcNull{};
    case TAG_BOOL: {
      const bool value = in.le<uint8_t>("XPC bool") != 0;
      in.skip(3, "XPC bool");
      return value;
    }
    case TAG_INT64:
      return in.le<int64_t>("XPC int64");
    case TAG_UINT64:
      return in.le<uint64_t>("XPC uint64");
    case TAG_DOUBLE:
      return in.f64("XPC double");
    case TAG_DATE:
      return XpcDate{in.le<int64_t>("XPC date")};
    case TAG_DATA: {
      const uint32_t length = in.le<uint32_t>("XPC data");
      std::string data(in.take(length, "XPC data"));
      in.skip(bytes::align4(length) - length, "XPC data padding");
      return XpcData{std::move(data)};
    }
    case TAG_STRING: {
      const uint32_t length = in.le<uint32_t>("XPC string");
      if (length == 0) throw XpcError("XPC string without terminator");
      const std::string_view raw = in.take(length, "XPC string");
      if (raw.back() != '\0') throw XpcError("XPC string without terminator");
      in.skip(bytes::align4(length) - length, "XPC string padding");
      return std::string(raw.substr(0, length - 1));
    }
    case TAG_UUID: {
      XpcUuid uuid;
      std::memcpy(uuid.bytes.data(), in.take(16, "XPC uuid").data(), 16);
      return uuid;
    }
    case TAG_ARRAY: {
      Reader body = container(in, "XPC array");
      const uint32_t count = element_count(body, "XPC array");
      XpcArray array;
      for (uint32_t i = 0; i < count; ++i) array.push_back(decode(body, depth + 1));
      if (!body.at_end()) throw XpcError("XPC array length does not match its entries");
      return array;
    }
    case TAG_DICTIONARY:
      return decode_dictionary(in, depth);
    case TAG_FILE_TRANSFER: {
      XpcFileTransfer ft;
      ft.message_id = in.le<uint64_t>("XPC file transfer");
      if (in.le<uint32_t>("XPC file transfer") != TAG_DICTIONARY)
        throw XpcError("XPC file transfer without its dictionary");
      ft.info = decode_dictionary(in, depth + 1);
      return ft;
    }
    default:
      throw XpcError("unsupported XPC type " + hex(tag));
  }
}

struct WrapperHeader {
  uint32_t flags;
  uint64_t body_length;
  uint64_t message_id;
};

WrapperHeader read_wrapper(Reader& in) {
  if (in.le<uint32_t>("XPC wrapper") != XPC_WRAPPER_MAGIC) throw XpcError("bad XPC wrapper magic");
  WrapperHeader header{};
  header.flags = in.le<uint32_t>("XPC wrapper");
  header.body_length = in.le<uint64_t>("XPC wrapper");
  header.message_id = in.le<uint64_t>("XPC wrapper");
  return header;
}

}  // namespace

bool XpcFileTransfer::operator==(const XpcFileTransfer& other) const {
  return message_id == other.message_id && info == other.info;
}

const XpcValue* XpcValue::find(std::string_view key) const {
  if (const auto* dict = std::get_if<XpcDictionary>(&storage_))
    for (const auto& entry : *dict)
      if (entry.key == key) return &entry.value;
  return nullptr;
}

std::string encode_xpc_object(const XpcValue& value) {
  std::string out;
  encode(out, value, 0);
  return out;
}

XpcValue decode_xpc_object(std::string_view bytes) {
  Reader in(bytes);
  XpcValue value = decode(in, 0);
  if (!in.at_end()) throw XpcError("trailing bytes after XPC object");
  return value;
}

std::string encode_xpc_message(const XpcMessage& message) {
  std::string body;
  if (message.body) {
    bytes::put_le<uint32_t>(body, BODY_MAGIC);
    bytes::put_le<uint32_t>(body, BODY_VERSION);
    encode(body, *message.body, 0);
  }
  std::string out;
  out.reserve(XPC_WRAPPER_SIZE + body.size());
  bytes::put_le<uint32_t>(out, XPC_WRAPPER_MAGIC);
  bytes::put_le<uint32_t>(out, message.flags);
  bytes::put_le<uint64_t>(out, body.size());
  bytes::put_le<uint64_t>(out, message.message_id);
  out += body;
  return out;
}

XpcMessage decode_xpc_message(std::string_view bytes) {
  Reader in(bytes);
  const WrapperHeader header = read_wrapper(in);
  if (header.body_length != in.remaining())
    throw XpcError("XPC body length does not match the message");
  XpcMessage message;
  message.flags = header.flags;
  message.message_id = header.message_id;
  if (header.body_length == 0) return message;
  if (in.le<uint32_t>("XPC body") != BODY_MAGIC) throw XpcError("bad XPC body magic");
  if (in.le<uint32_t>("XPC body") != BODY_VERSION) throw XpcError("unsupported XPC body version");
  message.body = decode(in, 0);
  if (!in.at_end()) throw XpcError("trailing bytes after XPC body");
  return message;
}

std::optional<size_t> xpc_message_size(std::string_view buffer, size_t max_size) {
  if (buffer.size() < XPC_WRAPPER_SIZE) return std::nullopt;
  Reader in(buffer.substr(0, XPC_WRAPPER_SIZE));
  const WrapperHeader header = read_wrapper(in);
  if (header.body_length > max_size || XPC_WRAPPER_SIZE + header.body_length > max_size)
    throw XpcError("XPC message larger than allowed");
  return XPC_WRAPPER_SIZE + static_cast<size_t>(header.body_length);
}

}  // namespace tarvolo::ios
