#pragma once
// Incremental DTX reader: feed it the bytes of the connection as they come,
// take complete messages out. Fragments are joined per message, and sizes
// are checked against a maximum before any body is buffered.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/ios/byte_io.h"
#include "engine/ios/dtx_codec.h"

namespace tarvolo::ios {

class DtxStreamDecoder {
 public:
  static constexpr size_t DEFAULT_MAX_MESSAGE_SIZE = 8 * 1024 * 1024;
  // Messages whose fragments may be in flight at once.
  static constexpr size_t MAX_PARTIAL_MESSAGES = 16;

  explicit DtxStreamDecoder(size_t max_message_size = DEFAULT_MAX_MESSAGE_SIZE)
      : max_message_size_(max_message_size) {}

  void feed(std::string_view bytes);
  // The next complete message, or none until more bytes arrive. Throws
  // DtxError on malformed input; the decoder then stays failed.
  [[nodiscard]] std::optional<DtxMessage> next();
  // Bytes held: unread input plus fragments of unfinished messages.
  [[nodiscard]] size_t buffered_bytes() const { return buffer_.size() + partial_bytes_; }

 private:
  using Key = std::tuple<uint32_t, uint32_t, int32_t>;  // identifier, conversation, channel
  struct Partial {
    DtxFragmentHeader first;
    uint16_t next_index = 1;
    std::string body;
  };

  std::optional<DtxMessage> step(bool& progressed);

  size_t max_message_size_;
  bytes::ConsumingBuffer buffer_;
  std::map<Key, Partial> partials_;
  size_t partial_bytes_ = 0;
  bool failed_ = false;
};

}  // namespace tarvolo::ios
