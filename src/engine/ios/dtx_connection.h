#pragma once
// A live DTX (instruments) connection: one reader thread takes the device's
// messages apart, acknowledges those that ask for it and hands each reply to
// the call waiting for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/ios/byte_stream.h"
#include "engine/ios/dtx_codec.h"

namespace tarvolo::ios {

// The device answered a call with an error.
class DtxRemoteError : public DtxError {
 public:
  using DtxError::DtxError;
};

// No reply came within the time allowed.
class DtxTimeout : public DtxError {
 public:
  using DtxError::DtxError;
};

struct DtxConnectionOptions {
  // The whole call: sending the request and waiting for its reply.
  std::chrono::milliseconds reply_timeout{10000};
  size_t max_message_size = 8 * 1024 * 1024;
  // Announce our own capabilities when the connection starts.
  bool send_capabilities = true;
};

class DtxConnection {
 public:
  explicit DtxConnection(std::unique_ptr<ByteStream> stream, DtxConnectionOptions options = {});
  ~DtxConnection();  // closes and joins the reader
  DtxConnection(const DtxConnection&) = delete;
  DtxConnection& operator=(const DtxConnection&) = delete;

  // Asks the device for the service `identifier`; returns the channel code.
  [[nodiscard]] int32_t open_channel(std::string_view identifier);
  // Calls `selector` on `channel_code` and waits for the reply. Throws
  // DtxRemoteError, DtxTimeout, or StreamError once the link is down.
  DtxMessage call(int32_t channel_code, std::string_view selector, DtxAux arguments = {});
  // Sends `selector` without asking for a reply.
  void notify(int32_t channel_code, std::string_view selector, DtxAux arguments = {});

  // Ends the link: every waiting call fails at once, every later one too.
  void close();
  [[nodiscard]] bool closed() const { return closed_.load(); }
  // Why the link ended ("" while open).
  [[nodiscard]] std::string close_reason() const;
  // Whether the device announced its capabilities yet.
  [[nodiscard]] bool device_capabilities_seen() const { return capabilities_seen_.load(); }

 private:
  struct Pending {
    bool done = false;
    std::optional<DtxMessage> reply;
  };

  void send_message(const DtxMessage& message, std::chrono::milliseconds timeout);
  void read_loop();
  void on_message(DtxMessage message);
  void fail(const std::string& reason);

  std::unique_ptr<ByteStream> stream_;
  const DtxConnectionOptions options_;
  std::atomic<uint32_t> next_identifier_{1};
  std::atomic<int32_t> next_channel_{1};
  std::atomic<bool> closed_{false};
  std::atomic<bool> capabilities_seen_{false};

  std::mutex send_mutex_;
  std::mutex join_mutex_;
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable replies_;
  std::map<uint32_t, Pending*> pending_;
  std::string close_reason_;

  std::thread reader_;
};

// The text of an error reply: an archived NSError's description, a string,
// or a generic text when neither decodes.
[[nodiscard]] std::string dtx_error_text(const DtxMessage& reply);

}  // namespace tarvolo::ios
