#pragma once
// Splits the byte stream of one RemoteXPC HTTP/2 stream into XPC messages: a
// message may span DATA frames and a frame may hold several messages.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/ios/byte_io.h"
#include "engine/ios/xpc_codec.h"

namespace tarvolo::ios {

class XpcMessageStream {
 public:
  static constexpr size_t DEFAULT_MAX_MESSAGE_SIZE = 4 * 1024 * 1024;

  explicit XpcMessageStream(size_t max_message_size = DEFAULT_MAX_MESSAGE_SIZE)
      : max_message_size_(max_message_size) {}

  void feed(std::string_view bytes);
  // The next complete message, or none until more bytes arrive. Throws
  // XpcError on a malformed or oversized message; the stream then stays failed.
  [[nodiscard]] std::optional<XpcMessage> next();
  // Bytes held for a message not yet complete.
  [[nodiscard]] size_t pending_bytes() const { return buffer_.size(); }

 private:
  size_t max_message_size_;
  bytes::ConsumingBuffer buffer_;
  bool failed_ = false;
};

}  // namespace tarvolo::ios
