/*
 * Provides kernel TCP behind ByteStream and StreamDialer. TcpDialer accepts only numeric hosts,
 * opens a non-blocking socket and waits for connect with poll until the deadline, then hands the
 * descriptor to TcpStream. TcpStream sets O_NONBLOCK and TCP_NODELAY. Its send_all and receive
 * retry on EINTR and, on EAGAIN, wait in wait_for until their deadlines. closed_ is shared with
 * close, which may run on another thread while a call is blocked.
 */
#include "engine/ios/tcp_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvolo::ios {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int error) { return std::strerror(error); }

// Milliseconds left until `deadline`, for poll().
int poll_budget(Clock::time_point deadline) {
  // ceil turns 0.4 ms left into 1 ms rather than 0, avoiding a run of zero-timeout polls just
  // before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits for `events`; false when the deadline passed first.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The budget is recomputed on each EINTR retry, so interruptions do not lengthen the total
    // wait. An error or hangup also counts as ready, and the caller's next send or recv reports
    // it.
    const int n = ::poll(&p, 1, poll_budget(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) throw StreamError("poll failed: " + errno_text(errno));
  }
}

// Closes the descriptor on scope exit unless it was released, so every throwing path in connect
// gives it back.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string format_host_port(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

TcpStream::TcpStream(int fd) : fd_(fd) {
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  // send_all passes no MSG_DONTWAIT, so it relies on this flag to get EAGAIN instead of blocking;
  // receive sets MSG_DONTWAIT itself.
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  // Every DTX write is one small request waiting for its reply.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TcpStream::~TcpStream() {
  close();
  ::close(fd_);
}

void TcpStream::close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

void TcpStream::send_all(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (closed_) throw StreamError("connection closed");
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd_, POLLOUT, deadline)) throw StreamError("send timed out");
      continue;
    }
    // A send returning 0 sets no errno, so it is reported with EPIPE's text.
    throw StreamError("send failed: " + errno_text(n < 0 ? errno : EPIPE));
  }
}

std::string TcpStream::receive(size_t max, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buffer[16384];
  // At most 16384 bytes come back per call, whatever max is.
  const size_t want = std::min(max, sizeof buffer);
  for (;;) {
    if (closed_) throw StreamError("connection closed");
    const ssize_t n = ::recv(fd_, buffer, want, MSG_DONTWAIT);
    if (n > 0) return std::string(buffer, static_cast<size_t>(n));
    if (n == 0) {
      // After our own close, shutdown makes recv return 0. Checking closed_ again reports that as
      // a local close rather than the peer's.
      if (closed_) throw StreamError("connection closed");
      throw StreamError("connection closed by the peer");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      throw StreamError("receive failed: " + errno_text(errno));
    if (!wait_for(fd_, POLLIN, deadline)) return {};
  }
}

std::unique_ptr<ByteStream> TcpDialer::connect(const std::string& host, uint16_t port,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string where = format_host_port(host, port);
  // Literals only: a tunnel address never needs a name lookup.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Only "localhost" is mapped, to IPv4 loopback; any other name fails the AI_NUMERICHOST lookup.
  const std::string literal = host == "localhost" ? "127.0.0.1" : host;
  if (port == 0 ||
      ::getaddrinfo(literal.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    throw StreamError("cannot connect to " + where + ": not an address literal");
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);

  // Only the first address getaddrinfo returns is tried.
  FdGuard fd(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw StreamError("cannot connect to " + where + ": " + errno_text(errno));
  // A non-blocking connect reports EINPROGRESS; writability means it finished, and SO_ERROR tells
  // whether it succeeded.
  if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS)
      throw StreamError("cannot connect to " + where + ": " + errno_text(errno));
    if (!wait_for(fd.get(), POLLOUT, deadline))
      throw StreamError("cannot connect to " + where + ": timed out");
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) throw StreamError("cannot connect to " + where + ": " + errno_text(error));
  }
  // release keeps FdGuard from closing the descriptor now owned by TcpStream.
  return std::make_unique<TcpStream>(fd.release());
}

}  // namespace tarvolo::ios
