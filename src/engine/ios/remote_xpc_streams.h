#pragma once
// The HTTP/2 side of a RemoteXPC connection without any I/O: the opening
// frames, XPC messages reassembled from each stream's DATA, and the
// acknowledgements and window updates owed to the device.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/ios/http2_framing.h"
#include "engine/ios/xpc_message_stream.h"

namespace tarvolo::ios {

inline constexpr uint32_t REMOTE_XPC_ROOT_STREAM = 1;
inline constexpr uint32_t REMOTE_XPC_REPLY_STREAM = 3;
// Receive window we announce for the connection and for each stream.
inline constexpr uint32_t REMOTE_XPC_RECEIVE_WINDOW = 1048576;

struct RemoteXpcMessage {
  uint32_t stream_id = 0;
  XpcMessage message;
};

class RemoteXpcStreams {
 public:
  struct Limits {
    uint32_t max_frame_size = HTTP2_DEFAULT_MAX_FRAME_SIZE;
    size_t max_message_size = XpcMessageStream::DEFAULT_MAX_MESSAGE_SIZE;
    size_t max_streams = 8;
  };

  RemoteXpcStreams() : RemoteXpcStreams(Limits{}) {}
  explicit RemoteXpcStreams(Limits limits) : limits_(limits), frames_(limits.max_frame_size) {}

  // The client preface and opening frames, in the order the device insists
  // on: SETTINGS, WINDOW_UPDATE, stream 1 with an empty dictionary, stream 3,
  // then the bare wrappers on stream 1 and 3 (the last one INIT_HANDSHAKE).
  [[nodiscard]] std::string open();
  // DATA frames carrying `message`. Throws Http2Error when the device's
  // flow-control window has no room for it.
  [[nodiscard]] std::string send(uint32_t stream_id, const XpcMessage& message);

  // Bytes read from the device. Throws Http2Error or XpcError on malformed
  // frames or messages and on flow-control violations.
  void receive(std::string_view bytes);
  [[nodiscard]] std::optional<RemoteXpcMessage> next_message();
  // Frames owed to the device: SETTINGS and PING acknowledgements and window
  // updates that give back what was read. Empty when nothing is owed.
  [[nodiscard]] std::string take_outgoing();

  // Whether the device's own (non-ACK) SETTINGS arrived.
  [[nodiscard]] bool settings_received() const { return settings_received_; }
  // Whether the device sent GOAWAY.
  [[nodiscard]] bool closed_by_peer() const { return closed_by_peer_; }
  // Room the device gives us: stream 0 is the connection.
  [[nodiscard]] int64_t send_window(uint32_t stream_id) const;

 private:
  struct Stream {
    XpcMessageStream messages;
    int64_t receive_window = REMOTE_XPC_RECEIVE_WINDOW;
    uint32_t unreported = 0;  // read but not yet given back
    int64_t send_window = HTTP2_DEFAULT_WINDOW;
  };

  Stream& stream(uint32_t id);
  std::string data_frames(uint32_t stream_id, std::string_view bytes);
  void on_frame(const Http2Frame& frame);
  void on_data(const Http2Frame& frame);
  void on_settings(const Http2Frame& frame);
  void on_window_update(const Http2Frame& frame);

  Limits limits_;
  Http2FrameDecoder frames_;
  std::map<uint32_t, Stream> streams_;
  std::deque<RemoteXpcMessage> messages_;
  std::string outgoing_;
  int64_t receive_window_ = HTTP2_DEFAULT_WINDOW;
  uint32_t unreported_ = 0;
  int64_t send_window_ = HTTP2_DEFAULT_WINDOW;
  int64_t peer_initial_window_ = HTTP2_DEFAULT_WINDOW;
  uint32_t peer_max_frame_size_ = HTTP2_DEFAULT_MAX_FRAME_SIZE;
  bool settings_received_ = false;
  bool closed_by_peer_ = false;
};

}  // namespace tarvolo::ios
