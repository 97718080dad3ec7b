/*
 * Implements RemoteXpcStreams as an I/O-free state machine. open and send return bytes for the
 * caller to write, and receive takes raw bytes. Incoming bytes pass through the Http2FrameDecoder
 * and are dispatched by type in on_frame. DATA payloads feed a per-stream XpcMessageStream, whose
 * completed messages queue up for next_message, while acknowledgements and window updates
 * accumulate for take_outgoing. Flow control is tracked both ways: the send windows the device
 * grants (connection and per stream) and the receive windows we grant, which are handed back once
 * half is used. Streams are created on first use, up to limits_.max_streams.
 */
#include "engine/ios/remote_xpc_streams.h"

#include <utility>

namespace tarvolo::ios {
namespace {

// 2^31-1, the largest window HTTP/2 allows; going past it is treated as a protocol error.
constexpr int64_t MAX_WINDOW = 0x7FFFFFFF;
constexpr uint32_t MAX_CONCURRENT_STREAMS = 100;
// Flags of the bare wrapper that follows the empty dictionary on stream 1.
constexpr uint32_t ROOT_STREAM_OPEN_FLAGS = 0x201;

uint8_t type_of(Http2FrameType type) { return static_cast<uint8_t>(type); }

}  // namespace

// A new stream starts with the peer's latest announced initial window, and its receive window
// comes from the Stream default. An id erased by RST_STREAM comes back fresh if it is used again,
// and it counts toward max_streams (8 by default) once more.
RemoteXpcStreams::Stream& RemoteXpcStreams::stream(uint32_t id) {
  if (auto it = streams_.find(id); it != streams_.end()) return it->second;
  if (streams_.size() >= limits_.max_streams) throw Http2Error("too many HTTP/2 streams");
  Stream& created =
      streams_.try_emplace(id, Stream{XpcMessageStream(limits_.max_message_size)}).first->second;
  created.send_window = peer_initial_window_;
  return created;
}

std::string RemoteXpcStreams::open() {
  std::string out(HTTP2_CLIENT_PREFACE);
  out += encode_http2_settings({{HTTP2_SETTING_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS},
                                {HTTP2_SETTING_INITIAL_WINDOW_SIZE, REMOTE_XPC_RECEIVE_WINDOW}});
  // SETTINGS only sets per-stream windows, so the connection window starts at the default and
  // needs this update to reach REMOTE_XPC_RECEIVE_WINDOW as well.
  const uint32_t increment = REMOTE_XPC_RECEIVE_WINDOW - HTTP2_DEFAULT_WINDOW;
  out += encode_http2_window_update(0, increment);
  receive_window_ += increment;
  out += encode_http2_empty_headers(REMOTE_XPC_ROOT_STREAM);
  // Goes through send, so it is debited from the device's send windows, which are still at their
  // starting values because no SETTINGS has been read yet.
  out += send(REMOTE_XPC_ROOT_STREAM, {XPC_FLAG_ALWAYS_SET, 0, XpcValue(XpcDictionary{})});
  // Stream 3 has to exist before the next frame, or the device drops the
  // connection over missing version flags.
  out += encode_http2_empty_headers(REMOTE_XPC_REPLY_STREAM);
  out += send(REMOTE_XPC_ROOT_STREAM, {ROOT_STREAM_OPEN_FLAGS, 0, std::nullopt});
  out += send(REMOTE_XPC_REPLY_STREAM,
              {XPC_FLAG_INIT_HANDSHAKE | XPC_FLAG_ALWAYS_SET, 0, std::nullopt});
  return out;
}

std::string RemoteXpcStreams::send(uint32_t stream_id, const XpcMessage& message) {
  // Stream 0 is the connection itself in HTTP/2 and cannot carry DATA.
  if (stream_id == 0) throw Http2Error("XPC messages need a stream");
  return data_frames(stream_id, encode_xpc_message(message));
}

std::string RemoteXpcStreams::data_frames(uint32_t stream_id, std::string_view bytes) {
  Stream& target = stream(stream_id);
  const auto size = static_cast<int64_t>(bytes.size());
  // A message must fit both windows whole; it is never held back waiting for a WINDOW_UPDATE, so a
  // message larger than the room left throws.
  if (size > send_window_ || size > target.send_window)
    throw Http2Error("device flow-control window has no room for the message");
  send_window_ -= size;
  target.send_window -= size;
  std::string out;
  // Split at the peer's frame size: with 16384-byte frames, 40000 bytes go out as 16384, 16384 and
  // 7232.
  for (size_t at = 0; at < bytes.size(); at += peer_max_frame_size_)
    out += encode_http2_data(stream_id, bytes.substr(at, peer_max_frame_size_));
  return out;
}

void RemoteXpcStreams::receive(std::string_view bytes) {
  // Partial frames stay in the decoder until later bytes complete them, so one call may dispatch
  // zero or many frames.
  frames_.feed(bytes);
  while (auto frame = frames_.next()) on_frame(*frame);
}

// Messages come out first-in first-out across all streams, in the order they completed.
std::optional<RemoteXpcMessage> RemoteXpcStreams::next_message() {
  if (messages_.empty()) return std::nullopt;
  RemoteXpcMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

// exchange leaves outgoing_ empty, so each owed frame is handed out once.
std::string RemoteXpcStreams::take_outgoing() { return std::exchange(outgoing_, {}); }

int64_t RemoteXpcStreams::send_window(uint32_t stream_id) const {
  if (stream_id == 0) return send_window_;
  const auto it = streams_.find(stream_id);
  // For a stream not yet created, reports the window it would start with.
  return it == streams_.end() ? peer_initial_window_ : it->second.send_window;
}

void RemoteXpcStreams::on_frame(const Http2Frame& frame) {
  switch (static_cast<Http2FrameType>(frame.type)) {
    case Http2FrameType::data:
      on_data(frame);
      break;
    case Http2FrameType::settings:
      on_settings(frame);
      break;
    case Http2FrameType::window_update:
      on_window_update(frame);
      break;
    case Http2FrameType::ping:
      if (frame.payload.size() != 8 || frame.stream_id != 0) throw Http2Error("malformed PING");
      // A non-ACK PING is answered by echoing its payload with ACK; incoming ACKs need no reply.
      if (!(frame.flags & HTTP2_FLAG_ACK))
        outgoing_ +=
            encode_http2_frame({type_of(Http2FrameType::ping), HTTP2_FLAG_ACK, 0, frame.payload});
      break;
    case Http2FrameType::go_away:
      // Only the flag is set; later frames are still processed, and the caller decides when to
      // stop.
      closed_by_peer_ = true;
      break;
    case Http2FrameType::rst_stream:
      // Whatever was half-read on a reset stream will never complete.
      streams_.erase(frame.stream_id);
      break;
    default:
      // HEADERS carry nothing RemoteXPC needs; unknown types are ignored.
      break;
  }
}

void RemoteXpcStreams::on_data(const Http2Frame& frame) {
  if (frame.stream_id == 0) throw Http2Error("DATA on stream 0");
  Stream& target = stream(frame.stream_id);
  // Flow control counts the whole payload, padding included.
  const auto size = static_cast<uint32_t>(frame.payload.size());
  // Both windows are checked before either is debited, so a rejected frame changes neither.
  if (size > receive_window_ || size > target.receive_window)
    throw Http2Error("device overran the flow-control window");
  receive_window_ -= size;
  target.receive_window -= size;
  unreported_ += size;
  target.unreported += size;

  // Only the data part goes to the reassembler, while the full payload was charged above.
  // Completed messages are queued with their stream id.
  target.messages.feed(http2_data_of(frame));
  while (auto message = target.messages.next())
    messages_.push_back({frame.stream_id, std::move(*message)});

  // Give the window back once half of it is used, on the connection and on
  // the stream alike.
  if (unreported_ >= REMOTE_XPC_RECEIVE_WINDOW / 2) {
    outgoing_ += encode_http2_window_update(0, unreported_);
    receive_window_ += unreported_;
    unreported_ = 0;
  }
  if (target.unreported >= REMOTE_XPC_RECEIVE_WINDOW / 2) {
    outgoing_ += encode_http2_window_update(frame.stream_id, target.unreported);
    target.receive_window += target.unreported;
    target.unreported = 0;
  }
}

void RemoteXpcStreams::on_settings(const Http2Frame& frame) {
  const Http2Settings settings = decode_http2_settings(frame);
  // Decoding happens before the ACK check, so a malformed ACK still throws. An ACK leaves
  // settings_received_ false.
  if (frame.flags & HTTP2_FLAG_ACK) return;
  for (const auto& [id, value] : settings) {
    if (id == HTTP2_SETTING_INITIAL_WINDOW_SIZE) {
      if (value > MAX_WINDOW) throw Http2Error("bad INITIAL_WINDOW_SIZE");
      // A new initial size shifts the windows of open streams by the change.
      const int64_t delta = static_cast<int64_t>(value) - peer_initial_window_;
      for (auto& [stream_id, open] : streams_) {
        open.send_window += delta;
        if (open.send_window > MAX_WINDOW) throw Http2Error("stream window overflow");
      }
      peer_initial_window_ = value;
    } else if (id == HTTP2_SETTING_MAX_FRAME_SIZE) {
      // The range is the default frame size up to 2^24-1; other setting ids are ignored.
      if (value < HTTP2_DEFAULT_MAX_FRAME_SIZE || value > (1u << 24) - 1)
        throw Http2Error("bad MAX_FRAME_SIZE");
      peer_max_frame_size_ = value;
    }
  }
  settings_received_ = true;
  // Every non-ACK SETTINGS is acknowledged, even when it held nothing this class uses.
  outgoing_ += encode_http2_settings_ack();
}

void RemoteXpcStreams::on_window_update(const Http2Frame& frame) {
  const uint32_t increment = decode_http2_window_update(frame);
  if (increment == 0) throw Http2Error("WINDOW_UPDATE of zero");
  // A stream-level update creates the stream if it is unknown, which counts toward max_streams.
  int64_t& window = frame.stream_id == 0 ? send_window_ : stream(frame.stream_id).send_window;
  window += increment;
  if (window > MAX_WINDOW) throw Http2Error("flow-control window overflow");
}

}  // namespace tarvolo::ios
