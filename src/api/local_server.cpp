#include "api/local_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/local_guard.h"
#include "common/worker.h"

namespace tarvolo::api {
namespace {

using Clock = std::chrono::steady_clock;

thread_local int t_refusal = 0;

// A thread for each request, up to a ceiling; beyond it requests queue. Idle
// threads end at once, so an idle server holds none.
class BoundedThreadQueue {
 public:
  explicit BoundedThreadQueue(std::size_t max_threads) : max_threads_(max_threads) {}

  void enqueue(std::function<void()> fn) {
    std::unique_lock lock(mutex_);
    if (active_ >= max_threads_) {
      pending_.push_back(std::move(fn));
      return;
    }
    ++active_;
    lock.unlock();
    try {
      threads_.start("http-request",
                     [this, job = std::move(fn)]() mutable { run(std::move(job)); });
    } catch (const std::system_error&) {
      // No thread to be had: run it when one frees up.
      lock.lock();
      --active_;
      pending_.push_back(std::move(fn));
    }
  }

  // Waits until every queued and running job has ended.
  void shutdown() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0 && pending_.empty(); });
    lock.unlock();
    threads_.stop_and_join();
  }

 private:
  void run(std::function<void()> job) {
    while (true) {
      try {
        job();
      } catch (...) {
        // A socket-level failure must not take the process down.
      }
      job = nullptr;
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        --active_;
        if (active_ == 0) idle_.notify_all();
        return;
      }
      job = std::move(pending_.front());
      pending_.pop_front();
    }
  }

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> pending_;
  std::size_t active_ = 0;
  WorkerGroup threads_;  // finished threads are joined at the next start
};

void address_of(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST] = {};
  char serv[NI_MAXSERV] = {};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(serv);
  }
}

const char* reason_of(int status) {
  switch (status) {
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Bad Request";
  }
}

std::size_t default_max_connections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  // Leave descriptors for files, child processes and device links.
  const auto usable = limit.rlim_cur > 256 ? limit.rlim_cur - 128 : limit.rlim_cur / 2;
  return std::clamp<std::size_t>(static_cast<std::size_t>(usable), 16, 16384);
}

}  // namespace

int front_refusal_status() { return t_refusal; }

// Owns every connection between requests; see local_server.h.
class ConnectionFront : public std::enable_shared_from_this<ConnectionFront> {
 public:
  using Process =
      std::function<bool(httplib::Stream&, bool close_connection, bool& connection_closed)>;

  ConnectionFront(const FrontSettings& settings, Process process)
      : settings_(settings),
        max_connections_(settings.max_connections ? settings.max_connections
                                                  : default_max_connections()),
        process_(std::move(process)),
        workers_(settings.max_request_threads) {}

  ~ConnectionFront() {
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  bool start() {
    if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    poller_ = std::thread([self = shared_from_this()] { self->poll_loop(); });
    return true;
  }

  void adopt(int fd) {
    auto c = std::make_unique<Connection>(fd);
    c->framer = RequestFramer(settings_.limits);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      address_of(addr, len, c->remote_ip, c->remote_port);
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      address_of(addr, len, c->local_ip, c->local_port);
    c->phase = Phase::head;
    c->since = Clock::now();
    c->deadline = c->since + settings_.header_timeout;
    hand_in(std::move(c));
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake();
    if (poller_.joinable()) poller_.join();
    {
      std::lock_guard lock(mutex_);
      incoming_.clear();
    }
    workers_.shutdown();
  }

 private:
  enum class Phase { head, body, idle, draining };

  struct Connection {
    explicit Connection(int fd) : fd(fd) {}
    ~Connection() {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Bytes not yet answered begin at `start`.
    [[nodiscard]] std::string_view pending() const {
      return std::string_view(buffer).substr(start);
    }
    void consume(std::size_t n) {
      start += n;
      if (start == buffer.size()) {
        buffer.clear();
        start = 0;
      } else if (start > 64 * 1024 && start > buffer.size() / 2) {
        buffer.erase(0, start);
        start = 0;
      }
    }

    int fd;
    std::string buffer;
    std::size_t start = 0;
    RequestFramer framer;
    std::string remote_ip, local_ip;
    int remote_port = 0, local_port = 0;
    Phase phase = Phase::head;
    Clock::time_point since, deadline;
    std::size_t served = 0;
    bool continue_sent = false;
  };

  // One request's bytes for the request parser; answers go out in few writes.
  class RequestStream : public httplib::Stream {
   public:
    RequestStream(const Connection& c, std::size_t size) : c_(c), size_(size) {}
    bool is_readable() const override { return pos_ < size_; }
    bool is_writable() const override { return !failed_; }
    ssize_t read(char* ptr, std::size_t size) override {
      const std::size_t n = std::min(size, size_ - pos_);
      std::copy_n(c_.buffer.data() + c_.start + pos_, n, ptr);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, std::size_t size) override {
      if (failed_) return -1;
      // A large piece (a cached catalog answer) goes out from where it is,
      // not through another copy.
      if (size >= BUFFER_LIMIT) {
        if (!flush() || !send_all(ptr, size)) return -1;
        return static_cast<ssize_t>(size);
      }
      out_.append(ptr, size);
      if (out_.size() >= BUFFER_LIMIT && !flush()) return -1;
      return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
      ip = c_.remote_ip;
      port = c_.remote_port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
      ip = c_.local_ip;
      port = c_.local_port;
    }
    socket_t socket() const override { return c_.fd; }

    // Sends what is buffered; the socket's send time-out bounds a client that
    // does not read.
    bool flush() {
      const bool sent = send_all(out_.data(), out_.size());
      out_.clear();
      return sent;
    }

   private:
    static constexpr std::size_t BUFFER_LIMIT = 64 * 1024;

    bool send_all(const char* data, std::size_t size) {
      std::size_t sent = 0;
      while (!failed_ && sent < size) {
        const ssize_t n = ::send(c_.fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          failed_ = true;
        }
      }
      return !failed_;
    }

    const Connection& c_;
    const std::size_t size_;
    std::size_t pos_ = 0;
    std::string out_;
    bool failed_ = false;
  };

  void wake() {
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
  }

  // Back to the poll thread, or closed when the server is stopping.
  void hand_in(std::unique_ptr<Connection> c) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      incoming_.push_back(std::move(c));
    }
    wake();
  }

  // Reads what has arrived without blocking; false when the peer is gone.
  static bool read_available(Connection& c, std::size_t budget) {
    char buf[16 * 1024];
    std::size_t got = 0;
    while (got < budget) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (c.phase != Phase::draining) c.buffer.append(buf, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
      } else if (n == 0) {
        return false;
      } else if (errno == EINTR) {
        continue;
      } else {
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
    }
    return true;
  }

  static void send_best_effort(int fd, const std::string& text) {
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Answers the client directly (no head worth parsing) and drains.
  void answer_directly(Connection& c, int status) {
    std::string body = reason_of(status);
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + body + "\r\n";
    for (const auto& [name, value] : SECURITY_HEADERS)
      text += std::string(name) + ": " + value + "\r\n";
    text += "Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
    send_best_effort(c.fd, text);
    start_draining(c);
  }

  void start_draining(Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.buffer.clear();
    c.start = 0;
    c.phase = Phase::draining;
    c.deadline = Clock::now() + settings_.drain_time;
  }

  // Frames what is buffered; answers the framer's verdict.
  static RequestFramer::Result frame(Connection& c) {
    if (!c.framer.head_complete()) {
      // Blank lines before a request line are allowed and ignored.
      const std::string_view pending = c.pending();
      const std::size_t blank = std::min(pending.find_first_not_of("\r\n"), pending.size());
      if (blank > 0) {
        c.consume(blank);
        c.framer.reset();
      }
      if (c.pending().empty()) return {};
    }
    return c.framer.advance(c.pending());
  }

  // Sets the waiting phase and its deadline for a connection with no complete
  // request; the clock runs on while the phase stays, unless `restart`.
  void set_waiting_phase(Connection& c, const RequestFramer::Result& r, bool restart = false) {
    const auto now = Clock::now();
    const Phase next =
        c.pending().empty() ? Phase::idle : (c.framer.head_complete() ? Phase::body : Phase::head);
    if (next == c.phase && !restart) return;
    c.phase = next;
    c.since = now;
    c.deadline = now + (next == Phase::idle   ? settings_.keep_alive_timeout
                        : next == Phase::head ? settings_.header_timeout
                                              : settings_.body_timeout);
    if (next == Phase::body && r.wants_continue && !c.continue_sent) {
      send_best_effort(c.fd, "HTTP/1.1 100 Continue\r\n\r\n");
      c.continue_sent = true;
    }
  }

  void dispatch(std::unique_ptr<Connection> c, RequestFramer::Result r) {
    Connection* raw = c.release();
    workers_.enqueue(
        [self = shared_from_this(), raw, r] { self->serve(std::unique_ptr<Connection>(raw), r); });
  }

  // Runs on a request thread: answers the framed request and any that follow
  // on the connection, in order.
  void serve(std::unique_ptr<Connection> c, RequestFramer::Result r) {
    while (true) {
      if (r.status == RequestFramer::Status::head_too_large) {
        answer_directly(*c, 431);
        return hand_in(std::move(c));
      }
      const bool refused = r.status == RequestFramer::Status::refused;
      const bool last = refused || c->served + 1 >= settings_.max_requests_per_connection;
      RequestStream stream(*c, refused ? r.head_size : r.size);
      bool closed = false;
      bool ok = false;
      t_refusal = refused ? r.refusal : 0;
      try {
        ok = process_(stream, last, closed);
      } catch (...) {
        ok = false;
      }
      t_refusal = 0;
      ok = stream.flush() && ok;
      ++c->served;
      if (refused) {
        if (!ok) return;
        start_draining(*c);
        return hand_in(std::move(c));
      }
      if (!ok || closed || last) return;

      c->consume(r.size);
      c->framer.reset();
      c->continue_sent = false;
      r = frame(*c);
      if (r.status == RequestFramer::Status::need_more && c->pending().empty() &&
          settings_.linger.count() > 0) {
        // A keep-alive client usually sends its next request at once.
        pollfd p{c->fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(settings_.linger.count())) > 0) {
          if (!read_available(*c, 256 * 1024)) return;
          r = frame(*c);
        }
      }
      if (r.status != RequestFramer::Status::need_more) continue;
      set_waiting_phase(*c, r, true);
      return hand_in(std::move(c));
    }
  }

  void poll_loop() {
    std::vector<std::unique_ptr<Connection>> parked;
    std::vector<pollfd> fds;
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        for (auto& c : incoming_) parked.push_back(std::move(c));
        incoming_.clear();
      }
      evict_beyond_limit(parked);

      fds.clear();
      fds.push_back(pollfd{wake_[0], POLLIN, 0});
      auto next = Clock::now() + std::chrono::seconds(1);
      for (const auto& c : parked) {
        fds.push_back(pollfd{c->fd, POLLIN, 0});
        next = std::min(next, c->deadline);
      }
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
      const int ready =
          ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
      if (ready < 0 && errno != EINTR) break;
      if (fds[0].revents) {
        char drain[256];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }

      for (std::size_t i = 0; i < parked.size(); ++i) {
        auto& c = parked[i];
        if (!fds[i + 1].revents) continue;
        if (!read_available(*c, 256 * 1024)) {
          c.reset();
          continue;
        }
        if (c->phase == Phase::draining) continue;
        const RequestFramer::Result r = frame(*c);
        if (r.status == RequestFramer::Status::need_more) {
          set_waiting_phase(*c, r);
        } else if (r.status == RequestFramer::Status::head_too_large) {
          answer_directly(*c, 431);
        } else {
          dispatch(std::move(c), r);
        }
      }
      const auto now = Clock::now();
      for (auto& c : parked)
        if (c && now >= c->deadline) c.reset();  // slow head or body, idle, or drained long enough
      std::erase_if(parked, [](const auto& c) { return !c; });
    }
    parked.clear();
  }

  // Keeps the number of open connections under the limit by closing the ones
  // that have waited longest without sending a request.
  void evict_beyond_limit(std::vector<std::unique_ptr<Connection>>& parked) const {
    while (parked.size() > max_connections_) {
      auto oldest =
          std::min_element(parked.begin(), parked.end(),
                           [](const auto& a, const auto& b) { return a->since < b->since; });
      parked.erase(oldest);
    }
  }

  const FrontSettings settings_;
  const std::size_t max_connections_;
  const Process process_;
  BoundedThreadQueue workers_;
  int wake_[2] = {-1, -1};
  std::thread poller_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Connection>> incoming_;
};

namespace {

// The listen loop's queue: handing a socket to the front takes no time, so it
// runs on the accepting thread.
class FrontQueue : public httplib::TaskQueue {
 public:
  explicit FrontQueue(std::shared_ptr<ConnectionFront> front) : front_(std::move(front)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { front_->stop(); }

 private:
  std::shared_ptr<ConnectionFront> front_;
};

}  // namespace

LocalHttpServer::LocalHttpServer(FrontSettings settings) : settings_(settings) {
  // Refusals of the front are answered before any routing; a pre-routing
  // handler set later (the guard) must keep doing this after its own checks.
  set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (const int status = front_refusal_status()) {
      res.status = status;
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  });
  new_task_queue = [this]() -> httplib::TaskQueue* {
    // The library listens with a backlog of 5; a burst of connections needs more.
    ::listen(svr_sock_, SOMAXCONN);
    front_ = std::make_shared<ConnectionFront>(
        settings_, [this](httplib::Stream& stream, bool close_connection, bool& connection_closed) {
          return process_request(stream, close_connection, connection_closed, nullptr);
        });
    if (!front_->start()) throw std::runtime_error("cannot start the connection front");
    return new FrontQueue(front_);
  };
}

LocalHttpServer::~LocalHttpServer() = default;

bool LocalHttpServer::process_and_close_socket(socket_t sock) {
  front_->adopt(sock);
  return true;
}

}  // namespace tarvolo::api
