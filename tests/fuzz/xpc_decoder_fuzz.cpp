// libFuzzer target: XPC messages, objects and the message stream splitter.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/ios/xpc_codec.h"
#include "engine/ios/xpc_message_stream.h"

using namespace tarvolo::ios;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const XpcMessage message = decode_xpc_message(bytes);
    // Whatever decodes must encode to bytes that decode to the same thing.
    const std::string encoded = encode_xpc_message(message);
    if (encode_xpc_message(decode_xpc_message(encoded)) != encoded) std::abort();
  } catch (const XpcError&) {
  }
  try {
    (void)decode_xpc_object(bytes);
  } catch (const XpcError&) {
  }
  XpcMessageStream stream(64 * 1024);
  const size_t split = size ? data[0] % size : 0;
  try {
    stream.feed(bytes.substr(0, split));
    while (stream.next()) {
    }
    stream.feed(bytes.substr(split));
    while (stream.next()) {
    }
  } catch (const XpcError&) {
  }
  return 0;
}
