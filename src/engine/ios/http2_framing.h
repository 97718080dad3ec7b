#pragma once
// The small part of HTTP/2 framing that RemoteXPC uses: frames are encoded
// and decoded as they are, header blocks stay empty and are never decoded.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/ios/byte_io.h"

namespace tarvolo::ios {

class Http2Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view HTTP2_CLIENT_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr size_t HTTP2_FRAME_HEADER_SIZE = 9;
// Largest frame a peer may send before it is told otherwise.
inline constexpr uint32_t HTTP2_DEFAULT_MAX_FRAME_SIZE = 16384;
inline constexpr uint32_t HTTP2_DEFAULT_WINDOW = 65535;

enum class Http2FrameType : uint8_t {
  data = 0,
  headers = 1,
  priority = 2,
  rst_stream = 3,
  settings = 4,
  push_promise = 5,
  ping = 6,
  go_away = 7,
  window_update = 8,
  continuation = 9,
};

inline constexpr uint8_t HTTP2_FLAG_END_STREAM = 0x1;
inline constexpr uint8_t HTTP2_FLAG_ACK = 0x1;
inline constexpr uint8_t HTTP2_FLAG_END_HEADERS = 0x4;
inline constexpr uint8_t HTTP2_FLAG_PADDED = 0x8;
inline constexpr uint8_t HTTP2_FLAG_PRIORITY = 0x20;

inline constexpr uint16_t HTTP2_SETTING_MAX_CONCURRENT_STREAMS = 3;
inline constexpr uint16_t HTTP2_SETTING_INITIAL_WINDOW_SIZE = 4;
inline constexpr uint16_t HTTP2_SETTING_MAX_FRAME_SIZE = 5;

struct Http2Frame {
  uint8_t type = 0;  // an Http2FrameType, or an unknown type to be ignored
  uint8_t flags = 0;
  uint32_t stream_id = 0;
  std::string payload;
  bool operator==(const Http2Frame&) const = default;
};

using Http2Settings = std::vector<std::pair<uint16_t, uint32_t>>;

[[nodiscard]] std::string encode_http2_frame(const Http2Frame& frame);
[[nodiscard]] std::string encode_http2_settings(const Http2Settings& settings);
[[nodiscard]] std::string encode_http2_settings_ack();
[[nodiscard]] std::string encode_http2_window_update(uint32_t stream_id, uint32_t increment);
// HEADERS with END_HEADERS and an empty header block.
[[nodiscard]] std::string encode_http2_empty_headers(uint32_t stream_id);
[[nodiscard]] std::string encode_http2_data(uint32_t stream_id, std::string_view data);

// Payload readers; each throws Http2Error when the frame is malformed.
[[nodiscard]] Http2Settings decode_http2_settings(const Http2Frame& frame);
[[nodiscard]] uint32_t decode_http2_window_update(const Http2Frame& frame);
// A DATA frame's data without its padding.
[[nodiscard]] std::string_view http2_data_of(const Http2Frame& frame);

// Splits a byte stream into frames; a frame announcing more than
// `max_frame_size` payload bytes is refused before it is buffered.
class Http2FrameDecoder {
 public:
  explicit Http2FrameDecoder(uint32_t max_frame_size = HTTP2_DEFAULT_MAX_FRAME_SIZE)
      : max_frame_size_(max_frame_size) {}

  void feed(std::string_view bytes);
  // Throws Http2Error; the decoder then stays failed.
  [[nodiscard]] std::optional<Http2Frame> next();
  [[nodiscard]] size_t pending_bytes() const { return buffer_.size(); }

 private:
  uint32_t max_frame_size_;
  bytes::ConsumingBuffer buffer_;
  bool failed_ = false;
};

}  // namespace tarvolo::ios
