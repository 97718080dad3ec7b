#include "engine/ios/http2_framing.h"

#include "engine/ios/byte_io.h"

namespace tarvolo::ios {
namespace {

constexpr uint32_t MAX_PAYLOAD = (1u << 24) - 1;
constexpr uint32_t STREAM_MASK = 0x7FFFFFFF;

uint8_t type_of(Http2FrameType type) { return static_cast<uint8_t>(type); }

}  // namespace

std::string encode_http2_frame(const Http2Frame& frame) {
  if (frame.payload.size() > MAX_PAYLOAD) throw Http2Error("HTTP/2 frame payload too large");
  if (frame.stream_id > STREAM_MASK) throw Http2Error("HTTP/2 stream id out of range");
  std::string out;
  out.reserve(HTTP2_FRAME_HEADER_SIZE + frame.payload.size());
  const auto length = static_cast<uint32_t>(frame.payload.size());
  out.push_back(static_cast<char>(length >> 16 & 0xFF));
  out.push_back(static_cast<char>(length >> 8 & 0xFF));
  out.push_back(static_cast<char>(length & 0xFF));
  out.push_back(static_cast<char>(frame.type));
  out.push_back(static_cast<char>(frame.flags));
  bytes::put_be<uint32_t>(out, frame.stream_id);
  out += frame.payload;
  return out;
}

std::string encode_http2_settings(const Http2Settings& settings) {
  Http2Frame frame{type_of(Http2FrameType::settings), 0, 0, {}};
  for (const auto& [id, value] : settings) {
    bytes::put_be<uint16_t>(frame.payload, id);
    bytes::put_be<uint32_t>(frame.payload, value);
  }
  return encode_http2_frame(frame);
}

std::string encode_http2_settings_ack() {
  return encode_http2_frame({type_of(Http2FrameType::settings), HTTP2_FLAG_ACK, 0, {}});
}

std::string encode_http2_window_update(uint32_t stream_id, uint32_t increment) {
  if (increment == 0 || increment > STREAM_MASK) throw Http2Error("bad HTTP/2 window increment");
  Http2Frame frame{type_of(Http2FrameType::window_update), 0, stream_id, {}};
  bytes::put_be<uint32_t>(frame.payload, increment);
  return encode_http2_frame(frame);
}

std::string encode_http2_empty_headers(uint32_t stream_id) {
  return encode_http2_frame(
      {type_of(Http2FrameType::headers), HTTP2_FLAG_END_HEADERS, stream_id, {}});
}

std::string encode_http2_data(uint32_t stream_id, std::string_view data) {
  if (stream_id == 0) throw Http2Error("HTTP/2 DATA needs a stream");
  return encode_http2_frame({type_of(Http2FrameType::data), 0, stream_id, std::string(data)});
}

Http2Settings decode_http2_settings(const Http2Frame& frame) {
  if (frame.type != type_of(Http2FrameType::settings) || frame.stream_id != 0)
    throw Http2Error("not a connection SETTINGS frame");
  if (frame.flags & HTTP2_FLAG_ACK) {
    if (!frame.payload.empty()) throw Http2Error("SETTINGS ack with a payload");
    return {};
  }
  if (frame.payload.size() % 6 != 0) throw Http2Error("SETTINGS payload not a multiple of 6");
  Http2Settings settings;
  for (size_t at = 0; at < frame.payload.size(); at += 6)
    settings.emplace_back(bytes::get_be<uint16_t>(frame.payload.data() + at),
                          bytes::get_be<uint32_t>(frame.payload.data() + at + 2));
  return settings;
}

uint32_t decode_http2_window_update(const Http2Frame& frame) {
  if (frame.type != type_of(Http2FrameType::window_update) || frame.payload.size() != 4)
    throw Http2Error("malformed WINDOW_UPDATE");
  return bytes::get_be<uint32_t>(frame.payload.data()) & STREAM_MASK;
}

std::string_view http2_data_of(const Http2Frame& frame) {
  std::string_view data = frame.payload;
  if (!(frame.flags & HTTP2_FLAG_PADDED)) return data;
  if (data.empty()) throw Http2Error("padded DATA without its pad length");
  const auto pad = static_cast<uint8_t>(data[0]);
  if (pad >= data.size()) throw Http2Error("DATA padding longer than the frame");
  return data.substr(1, data.size() - 1 - pad);
}

void Http2FrameDecoder::feed(std::string_view bytes) { buffer_.append(bytes); }

std::optional<Http2Frame> Http2FrameDecoder::next() {
  if (failed_) throw Http2Error("HTTP/2 stream already failed");
  const std::string_view pending = buffer_.pending();
  if (pending.size() < HTTP2_FRAME_HEADER_SIZE) return std::nullopt;
  const auto length = static_cast<uint32_t>(bytes::get_be_n(pending.data(), 3));
  if (length > max_frame_size_) {
    failed_ = true;
    buffer_.clear();
    throw Http2Error("HTTP/2 frame larger than allowed");
  }
  if (pending.size() - HTTP2_FRAME_HEADER_SIZE < length) return std::nullopt;
  Http2Frame frame;
  frame.type = static_cast<uint8_t>(pending[3]);
  frame.flags = static_cast<uint8_t>(pending[4]);
  frame.stream_id = bytes::get_be<uint32_t>(pending.data() + 5) & STREAM_MASK;
  frame.payload = std::string(pending.substr(HTTP2_FRAME_HEADER_SIZE, length));
  buffer_.consume(HTTP2_FRAME_HEADER_SIZE + length);
  return frame;
}

}  // namespace tarvolo::ios
