// The connection front of the local server with short settings: idle and slow
// connections hold no request thread and are closed on time.

#include "api/local_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tarvolo::api {
namespace {

using namespace std::chrono_literals;

class Socket {
 public:
  explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Socket() { ::close(fd_); }
  [[nodiscard]] bool ok() const { return ok_; }
  void send(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // What arrives within `wait`; `closed` tells whether the server closed.
  std::string receive(std::chrono::milliseconds wait, bool* closed = nullptr) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  bool ok_ = false;
};

class LocalServerTest : public ::testing::Test {
 protected:
  void start(FrontSettings settings) {
    server_ = std::make_unique<LocalHttpServer>(settings);
    server_->Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    server_->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    if (!server_) return;
    server_->stop();
    thread_.join();
  }

  [[nodiscard]] bool healthy() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(3s);
    c.set_read_timeout(3s);
    auto res = c.Get("/healthz");
    return res && res->status == 200 && res->body == "ok";
  }

  std::unique_ptr<LocalHttpServer> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(LocalServerTest, IdleAndSlowConnectionsHoldNoRequestThread) {
  FrontSettings settings;
  settings.max_request_threads = 4;
  start(settings);
  std::vector<std::unique_ptr<Socket>> held;
  for (int i = 0; i < 300; ++i) held.push_back(std::make_unique<Socket>(port_));
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<Socket>(port_));
    held.back()->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  for (const auto& s : held) ASSERT_TRUE(s->ok());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(healthy());
}

TEST_F(LocalServerTest, SlowHeadIdleKeepAliveAndDrainedRefusalAreClosed) {
  FrontSettings settings;
  settings.header_timeout = 150ms;
  settings.keep_alive_timeout = 150ms;
  settings.drain_time = 150ms;
  settings.limits.max_body = 16;
  start(settings);

  Socket slow(port_);
  slow.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  bool closed = false;
  EXPECT_EQ(slow.receive(2s, &closed), "");
  EXPECT_TRUE(closed) << "an unfinished head must not keep its connection";

  Socket idle(port_);
  idle.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  closed = false;
  const std::string answer = idle.receive(2s, &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_TRUE(closed);

  // The rest of a refused body is read and dropped, then the connection ends.
  Socket big(port_);
  big.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" +
           std::string(32, 'x'));
  closed = false;
  const std::string refused = big.receive(2s, &closed);
  EXPECT_EQ(refused.rfind("HTTP/1.1 413", 0), 0u) << refused;
  EXPECT_TRUE(closed);
}

TEST_F(LocalServerTest, ConnectionsBeyondTheLimitCloseTheLongestWaiting) {
  FrontSettings settings;
  settings.max_connections = 8;
  start(settings);
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 30; ++i) idle.push_back(std::make_unique<Socket>(port_));
  EXPECT_TRUE(healthy());
  bool closed = false;
  idle.front()->receive(1s, &closed);
  EXPECT_TRUE(closed) << "the oldest idle connection gives way";
}

TEST_F(LocalServerTest, ExpectContinueAndPipelining) {
  start(FrontSettings{});
  Socket s(port_);
  s.send(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: "
      "5\r\n\r\n");
  EXPECT_EQ(s.receive(300ms).rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u);
  s.send("hello");
  // Three more in one write; each answered, in order.
  s.send(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\none"
      "\r\nPOST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nConnection: "
      "close\r\n\r\nthree");
  bool closed = false;
  const std::string answers = s.receive(3s, &closed);
  const auto hello = answers.find("\r\n\r\nhello");
  const auto one = answers.find("\r\n\r\none");
  const auto two = answers.find("\r\n\r\ntwo");
  const auto three = answers.find("\r\n\r\nthree");
  ASSERT_NE(three, std::string::npos) << answers;
  EXPECT_LT(hello, one);
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace tarvolo::api
