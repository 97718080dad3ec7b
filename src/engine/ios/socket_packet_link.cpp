/*
 * Implements SocketPacketLink over a socket descriptor it owns, using non-blocking send and recv
 * with poll to honour deadlines. send loops until every byte is written, throwing on error or
 * timeout. receive returns what one recv delivers, up to max, or an empty string when the deadline
 * passes. close may run on another thread: it sets closed_, which both loops check each round, and
 * shuts the socket down, while the descriptor is released only in the destructor.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/ios/byte_stream.h"
#include "engine/ios/packet_link.h"

namespace tarvolo::ios {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps the time left to 0..2^30 ms so it fits poll's int; 0 makes poll return at once.
int poll_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

[[noreturn]] void throw_errno(const char* what) {
  throw StreamError(std::string("tunnel link ") + what + ": " + std::strerror(errno));
}

}  // namespace

SocketPacketLink::SocketPacketLink(int fd) : fd_(fd) {}

SocketPacketLink::~SocketPacketLink() {
  close();
  ::close(fd_);
}

void SocketPacketLink::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (closed_) throw StreamError("tunnel link closed");
    // MSG_DONTWAIT keeps each call non-blocking whatever the descriptor flags are, and
    // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("send failed");
    pollfd pfd{fd_, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, poll_ms(deadline));
    if (ready < 0 && errno != EINTR) throw_errno("poll failed");
    // duration_cast truncates, so poll can return 0 slightly before the deadline; the clock check
    // sends that case round the loop again.
    if (ready == 0 && Clock::now() >= deadline) throw StreamError("tunnel link send timed out");
  }
}

std::string SocketPacketLink::receive(size_t max, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Sized to max up front and shrunk to what arrived.
  std::string out(max, '\0');
  for (;;) {
    if (closed_) throw StreamError("tunnel link closed");
    const ssize_t n = ::recv(fd_, out.data(), max, MSG_DONTWAIT);
    if (n > 0) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    if (n == 0) throw StreamError("tunnel link closed by the phone");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("receive failed");
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, poll_ms(deadline));
    if (ready < 0 && errno != EINTR) throw_errno("poll failed");
    // A timeout here is an empty result, not an exception as in send.
    if (ready == 0 && Clock::now() >= deadline) return {};
  }
}

void SocketPacketLink::close() {
  // shutdown, not close: the descriptor number stays ours until the
  // destructor, so a call blocked in poll on it wakes instead of racing a reuse.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tarvolo::ios
