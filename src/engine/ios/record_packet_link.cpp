#include "engine/ios/record_packet_link.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/ios/byte_stream.h"

namespace tarvolo::ios {
namespace {

// Bytes read but not yet taken; the reader pauses above this.
constexpr size_t MAX_INBOUND = 4 << 20;
constexpr size_t MAX_OUTBOUND = 4 << 20;
// Larger than one TLS record, so a read never leaves plaintext inside the
// channel where poll cannot see it.
constexpr size_t READ_CHUNK = 32 * 1024;

class RecordPacketLink final : public PacketLink {
 public:
  explicit RecordPacketLink(std::unique_ptr<RecordChannel> channel)
      : channel_(std::move(channel)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ < 0) throw StreamError("tunnel link: eventfd failed");
  }

  ~RecordPacketLink() override {
    close();
    if (io_thread_.joinable()) io_thread_.join();
    ::close(wake_fd_);
  }

  void send(std::string_view bytes, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return closed_ || outbound_bytes_ < MAX_OUTBOUND; }))
      throw StreamError("tunnel link send timed out");
    if (closed_) throw StreamError("tunnel link closed" + reason_suffix());
    outbound_.emplace_back(bytes);
    outbound_bytes_ += bytes.size();
    start_locked();
    lock.unlock();
    wake();
  }

  std::string receive(size_t max, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    start_locked();
    cv_.wait_for(lock, timeout, [&] { return closed_ || !inbound_.empty(); });
    if (inbound_.empty()) {
      if (closed_) throw StreamError("tunnel link closed" + reason_suffix());
      return {};
    }
    const bool was_full = inbound_.size() >= MAX_INBOUND;
    std::string out = inbound_.substr(0, max);
    inbound_.erase(0, out.size());
    lock.unlock();
    if (was_full) wake();
    return out;
  }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    // Wakes a blocking read or write in the I/O thread; the channel itself
    // is released only after that thread is joined.
    channel_->interrupt();
    wake();
  }

 private:
  void wake() {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // The I/O thread starts with the first call, normally the handshake
  // request, so that request is written before the first read: with TLS 1.3 a
  // session ticket right after the TLS handshake would otherwise keep a
  // blocking read waiting for an answer to a request not yet sent.
  void start_locked() {
    if (!io_thread_.joinable() && !closed_) io_thread_ = std::thread([this] { run(); });
  }

  std::string reason_suffix() const { return reason_.empty() ? "" : ": " + reason_; }

  void fail(const std::string& reason) {
    {
      std::lock_guard lock(mutex_);
      if (reason_.empty()) reason_ = reason;
    }
    close();
  }

  void run() {
    std::string buffer(READ_CHUNK, '\0');
    std::deque<std::string> out;
    for (;;) {
      bool reading;
      {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        reading = inbound_.size() < MAX_INBOUND;
        out.swap(outbound_);
        outbound_bytes_ = 0;
      }
      if (!out.empty()) {
        cv_.notify_all();
        std::string error;
        for (const std::string& message : out)
          if (!channel_->write(message, error)) return fail("write failed (" + error + ")");
        out.clear();
      }
      const bool buffered = reading && channel_->has_buffered_input();
      pollfd fds[2] = {{channel_->fd(), static_cast<short>(reading ? POLLIN : 0), 0},
                       {wake_fd_, POLLIN, 0}};
      if (!buffered && ::poll(fds, 2, 1000) < 0 && errno != EINTR) return fail("poll failed");
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      if (buffered || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        std::string error;
        const size_t received = channel_->read(buffer.data(), buffer.size(), error);
        if (received == 0) return fail("read failed (" + error + ")");
        {
          std::lock_guard lock(mutex_);
          inbound_.append(buffer.data(), received);
        }
        cv_.notify_all();
      }
    }
  }

  const std::unique_ptr<RecordChannel> channel_;
  const int wake_fd_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::string reason_;
  std::string inbound_;
  std::deque<std::string> outbound_;  // one packet each
  size_t outbound_bytes_ = 0;
  std::thread io_thread_;
};

}  // namespace

std::unique_ptr<PacketLink> make_record_packet_link(std::unique_ptr<RecordChannel> channel) {
  // OpenSSL's socket BIO writes with write(), not send(MSG_NOSIGNAL): a TLS
  // write after the phone went away would end the whole program by SIGPIPE.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  return std::make_unique<RecordPacketLink>(std::move(channel));
}

}  // namespace tarvolo::ios
