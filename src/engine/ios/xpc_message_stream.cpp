#include "engine/ios/xpc_message_stream.h"

namespace tarvolo::ios {

void XpcMessageStream::feed(std::string_view bytes) {
  // Drop consumed bytes before growing so the buffer stays about one message.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<XpcMessage> XpcMessageStream::next() {
  if (failed_) throw XpcError("XPC stream already failed");
  try {
    const std::string_view pending = std::string_view(buffer_).substr(offset_);
    const auto size = xpc_message_size(pending, max_message_size_);
    if (!size || pending.size() < *size) return std::nullopt;
    XpcMessage message = decode_xpc_message(pending.substr(0, *size));
    offset_ += *size;
    return message;
  } catch (const XpcError&) {
    failed_ = true;
    buffer_.clear();
    offset_ = 0;
    throw;
  }
}

}  // namespace tarvolo::ios
