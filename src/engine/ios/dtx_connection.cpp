/*
 * Runs one DTX link over a byte stream. The constructor starts a reader thread that decodes
 * incoming messages and routes them through on_message: replies are matched by identifier to a
 * Pending entry that call() registered before sending, and device-initiated messages are
 * acknowledged when they ask for it. send_mutex_ serializes writes, mutex_ guards the pending map
 * and close reason, and fail() is the one path that marks the link closed, wakes every waiter and
 * closes the stream.
 */
#include "engine/ios/dtx_connection.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "engine/ios/dtx_stream_decoder.h"

namespace tarvolo::ios {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view REQUEST_CHANNEL = "_requestChannelWithCode:identifier:";
constexpr std::string_view CAPABILITIES = "_notifyOfPublishedCapabilities:";
// Acknowledgements and notices are tiny; a link that cannot take them this
// fast is as good as gone.
constexpr milliseconds NOTICE_SEND_TIMEOUT{5000};
// The reader wakes this often even if nothing arrives, to notice a close.
constexpr milliseconds READ_SLICE{1000};

std::string selector_of(const DtxMessage& message) {
  try {
    const ArchiveValue value = decode_keyed_archive(message.payload);
    if (const auto* text = value.get_if<std::string>()) return *text;
  } catch (const std::exception&) {
    // Not a selector: some other object, or nothing.
  }
  return {};
}

std::string string_in(const ArchiveValue* value) {
  const auto* text = value ? value->get_if<std::string>() : nullptr;
  return text ? *text : std::string();
}

}  // namespace

// Tried in order: a plain string, the NSError's localized description, then its domain plus "
// error " and the code when NSCode is an int64; e.g. domain D with code 3 gives "D error 3".
std::string dtx_error_text(const DtxMessage& reply) {
  try {
    const ArchiveValue value = decode_keyed_archive(reply.payload);
    if (const auto* text = value.get_if<std::string>()) return *text;
    // An NSError: its description, else its domain and code.
    const ArchiveValue* info = value.find("NSUserInfo");
    std::string text = string_in(info ? info->find("NSLocalizedDescription") : nullptr);
    if (!text.empty()) return text;
    text = string_in(value.find("NSDomain"));
    if (!text.empty()) {
      const ArchiveValue* code = value.find("NSCode");
      if (const auto* number = code ? code->get_if<int64_t>() : nullptr)
        text += " error " + std::to_string(*number);
      return text;
    }
  } catch (const std::exception&) {
    // Fall through to the generic text.
  }
  return "the device answered with an error";
}

DtxConnection::DtxConnection(std::unique_ptr<ByteStream> stream, DtxConnectionOptions options)
    : stream_(std::move(stream)), options_(options) {
  if (!stream_) throw std::invalid_argument("DTX connection needs a stream");
  // The notice goes out on channel 0 and takes identifier 1, the first one issued.
  if (options_.send_capabilities) {
    ArchiveDictionary capabilities{
        {"com.apple.private.DTXBlockCompression", ArchiveValue(int64_t{0})},
        {"com.apple.private.DTXConnection", ArchiveValue(int64_t{1})}};
    // Before the reader starts: a failure here leaves no thread behind.
    notify(0, CAPABILITIES, dtx_arguments({dtx_archived(ArchiveValue(std::move(capabilities)))}));
  }
  reader_ = std::thread([this] { read_loop(); });
}

DtxConnection::~DtxConnection() { close(); }

void DtxConnection::close() {
  // fail records a reason only if none is set yet, so an earlier failure keeps its text.
  fail("connection closed");
  // Two threads may close at once; one of them joins.
  std::lock_guard lock(join_mutex_);
  // A thread cannot join itself, so a close reached on the reader thread skips the join.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

std::string DtxConnection::close_reason() const {
  std::lock_guard lock(mutex_);
  return close_reason_;
}

void DtxConnection::fail(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (close_reason_.empty()) close_reason_ = reason;
    closed_ = true;
    // Each waiting call is marked done with no reply, which call() reports as a closed link.
    for (auto& [identifier, pending] : pending_) pending->done = true;
  }
  replies_.notify_all();
  stream_->close();
}

void DtxConnection::send_message(const DtxMessage& message, milliseconds timeout) {
  const std::string bytes = encode_dtx_message(message);
  // Serialized so the bytes of two messages never interleave on the stream.
  std::lock_guard lock(send_mutex_);
  if (closed_) throw StreamError("DTX link closed: " + close_reason());
  try {
    stream_->send_all(bytes, timeout);
  } catch (const StreamError& e) {
    // A half-sent message leaves the link useless.
    fail(e.what());
    throw StreamError(std::string("DTX link closed: ") + e.what());
  }
}

int32_t DtxConnection::open_channel(std::string_view identifier) {
  // Codes count up from 1; the request goes to channel 0 carrying the code and the archived
  // identifier.
  const int32_t code = next_channel_++;
  call(0, REQUEST_CHANNEL,
       dtx_arguments({code, dtx_archived(ArchiveValue(std::string(identifier)))}));
  return code;
}

void DtxConnection::notify(int32_t channel_code, std::string_view selector, DtxAux arguments) {
  const uint32_t identifier = next_identifier_++;
  send_message(make_dtx_dispatch(identifier, channel_code, selector, std::move(arguments), false),
               NOTICE_SEND_TIMEOUT);
}

DtxMessage DtxConnection::call(int32_t channel_code, std::string_view selector, DtxAux arguments) {
  // The deadline is fixed before sending, so send and wait share one budget: if sending takes 3 s
  // of a 10 s reply_timeout, the wait gets 7 s.
  const auto deadline = Clock::now() + options_.reply_timeout;
  const uint32_t identifier = next_identifier_++;
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw StreamError("DTX link closed: " + close_reason_);
    // The map holds a pointer to this stack object; each exit below erases it before returning or
    // throwing, so the reader never touches it afterwards.
    pending_.emplace(identifier, &pending);
  }
  // The reply may come before the wait starts: the entry is there already.
  try {
    send_message(make_dtx_dispatch(identifier, channel_code, selector, std::move(arguments), true),
                 options_.reply_timeout);
  } catch (...) {
    std::lock_guard lock(mutex_);
    pending_.erase(identifier);
    throw;
  }
  std::unique_lock lock(mutex_);
  replies_.wait_until(lock, deadline, [&] { return pending.done; });
  pending_.erase(identifier);
  // Not done means the deadline passed; done without a reply means fail() ended the link.
  if (!pending.done)
    throw DtxTimeout("no reply to " + std::string(selector) + " within " +
                     std::to_string(options_.reply_timeout.count()) + " ms");
  if (!pending.reply) throw StreamError("DTX link closed: " + close_reason_);
  lock.unlock();
  if (pending.reply->message_type == DTX_ERROR)
    throw DtxRemoteError(dtx_error_text(*pending.reply));
  if (!pending.reply->aux_error.empty())
    throw DtxError("unreadable reply to " + std::string(selector) + ": " +
                   pending.reply->aux_error);
  return std::move(*pending.reply);
}

void DtxConnection::read_loop() {
  DtxStreamDecoder decoder(options_.max_message_size);
  // closed_ is atomic, so a close from another thread is noticed at the next read slice at the
  // latest.
  while (!closed_) {
    std::string bytes;
    try {
      bytes = stream_->receive(65536, READ_SLICE);
    } catch (const std::exception& e) {
      fail(e.what());
      return;
    }
    if (bytes.empty()) continue;
    try {
      decoder.feed(bytes);
      while (auto message = decoder.next()) on_message(std::move(*message));
    } catch (const std::exception& e) {
      if (!closed_) std::printf("  ⚠️  DTX 連線中斷: %s\n", e.what());
      fail(e.what());
      return;
    }
  }
}

void DtxConnection::on_message(DtxMessage message) {
  // A nonzero conversation index marks an answer to one of our calls.
  if (message.conversation_index > 0) {
    {
      std::lock_guard lock(mutex_);
      const auto it = pending_.find(message.identifier);
      if (it == pending_.end() || it->second->done) return;  // late or unasked
      it->second->reply = std::move(message);
      it->second->done = true;
    }
    replies_.notify_all();
    return;
  }
  // If this ack fails to send, the throw reaches read_loop, which ends the link.
  if (message.expects_reply) send_message(make_dtx_ack(message), NOTICE_SEND_TIMEOUT);
  // The device's capabilities notice arrives as a dispatch on channel 0 with this selector.
  if (message.channel_code == 0 && message.message_type == DTX_DISPATCH &&
      selector_of(message) == CAPABILITIES)
    capabilities_seen_ = true;
}

}  // namespace tarvolo::ios
