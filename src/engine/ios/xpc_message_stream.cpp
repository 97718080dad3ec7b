#include "engine/ios/xpc_message_stream.h"

namespace tarvolo::ios {

void XpcMessageStream::feed(std::string_view bytes) { buffer_.append(bytes); }

std::optional<XpcMessage> XpcMessageStream::next() {
  if (failed_) throw XpcError("XPC stream already failed");
  try {
    const std::string_view pending = buffer_.pending();
    const auto size = xpc_message_size(pending, max_message_size_);
    if (!size || pending.size() < *size) return std::nullopt;
    XpcMessage message = decode_xpc_message(pending.substr(0, *size));
    buffer_.consume(*size);
    return message;
  } catch (const XpcError&) {
    failed_ = true;
    buffer_.clear();
    throw;
  }
}

}  // namespace tarvolo::ios
