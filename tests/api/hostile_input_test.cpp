// The real tarvolo-api binary under hostile bodies and framings: every case is
// answered as it should be, and the server still answers afterwards.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "common/process.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;

// Binding to port 0 lets the kernel choose an unused loopback port. sin_port stays 0 because the
// struct is value-initialized. getsockname reads the chosen number back. The socket is closed
// again, and the number is passed to the server binary on its command line.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One raw connection: what a browser would never send.
class RawConnection {
 public:
  // A failed connect is only recorded, not thrown. Callers check connected(), and get() turns a
  // failure into an empty answer that status_of reads as 0.
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // The descriptor is closed even when connect failed, because the socket itself was still
  // created.
  ~RawConnection() { ::close(fd_); }
  [[nodiscard]] bool connected() const { return connected_; }

  // False once the server stopped taking bytes (it answered and closed).
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a send to a peer that has already closed return an error instead of
      // raising SIGPIPE. SIGPIPE would end the whole test process whenever the server refuses
      // early and hangs up.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      // A partial send only advances the view, so the loop resends the remainder until everything
      // is written or the peer stops taking bytes.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything the server sends until it closes or goes quiet for `quiet`.
  std::string read_for(std::chrono::milliseconds quiet) {
    std::string out;
    char buf[65536];
    // The quiet timeout restarts on every poll. A server that keeps trickling bytes can therefore
    // hold the loop longer than `quiet` in total.
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A return of 0 is the server's orderly close, and a negative one is a socket error; both
      // end the read with whatever arrived so far.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Returns 0 unless the answer starts with "HTTP/1.1 " and has at least 12 bytes. For "HTTP/1.1 413
// Payload Too Large", substr(9, 3) is "413". An empty answer from a failed connect yields 0, so
// expectations fail with a mismatch instead of stoi throwing.
int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// All tests in the suite share one server process through static members. It is started once in
// SetUpTestSuite and terminated in TearDownTestSuite.
class HostileInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new test::TempDir();
    port_ = free_port();
    ChildProcess::StartOptions options;
    options.stdin_pipe = false;
    // XDG_DATA_HOME points at the temporary folder, so anything the server stores under that
    // variable lands there and is removed with data_.
    options.env = {{"XDG_DATA_HOME", data_->path().string()}};
    std::string error;
    // release() hands ownership to the raw static pointer, which TearDownTestSuite deletes after
    // terminating the process.
    server_ =
        ChildProcess::start({tarvolo::test::api_binary(), std::to_string(port_)}, options, &error)
            .release();
    ASSERT_TRUE(server_) << error;
    // The loop polls /healthz up to 500 times with 20 ms pauses and stops at the first 200. If the
    // server never comes up, the cookie assertion below fails instead.
    for (int i = 0; i < 500 && status_of(get("/healthz")) != 200; ++i)
      std::this_thread::sleep_for(20ms);
    const std::string page = get("/");
    // The session cookie is cut from the "/" answer up to the next ';'. For
    // "tarvolo_local_session=abc; Path=/" it keeps "tarvolo_local_session=abc". head() sends it on
    // every request; without it the server answers 403, as GuardAnswersBeforeBodyRefusals shows.
    const auto at = page.find("tarvolo_local_session=");
    ASSERT_NE(at, std::string::npos);
    cookie_ = page.substr(at, page.find(';', at) - at);
  }
  static void TearDownTestSuite() {
    server_->terminate();
    delete server_;
    delete data_;
  }

  // Builds the request line plus the Host and Cookie headers. `extra` must supply the remaining
  // headers and the blank "\r\n" that ends the head.
  static std::string head(const std::string& method, const std::string& path,
                          const std::string& extra = "") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nCookie: " + cookie_ + "\r\n" + extra;
  }
  // "Connection: close" makes read_for end at the server's close rather than waiting out the 5 s
  // quiet period.
  static std::string get(const std::string& path) {
    RawConnection c(port_);
    if (!c.connected()) return "";
    c.send_all(head("GET", path, "Connection: close\r\n\r\n"));
    return c.read_for(5000ms);
  }
  // Content-Length always comes from body.size(). `extra` goes before Content-Type, so callers can
  // add headers but not replace these two.
  static std::string post(const std::string& path, const std::string& body,
                          const std::string& extra = "") {
    RawConnection c(port_);
    c.send_all(head("POST", path,
                    extra + "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n") +
               body);
    return c.read_for(10000ms);
  }
  // Runs after each hostile case on a fresh connection. It shows the refusal did not crash or
  // wedge the process.
  static void expect_alive() {
    EXPECT_EQ(status_of(get("/healthz")), 200) << "the server no longer answers";
  }

  static test::TempDir* data_;
  static int port_;
  static ChildProcess* server_;
  static std::string cookie_;
};

test::TempDir* HostileInputTest::data_ = nullptr;
int HostileInputTest::port_ = 0;
ChildProcess* HostileInputTest::server_ = nullptr;
std::string HostileInputTest::cookie_;

// Formats a chunk size as lowercase hex with no prefix, as chunked framing expects; for example,
// 24 becomes "18".
std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// Puts `depth` copies of open before `depth` copies of close; nested("[", "]", 2) gives "[[]]".
std::string nested(const std::string& open, const std::string& close, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST_F(HostileInputTest, HostileJsonBodies) {
  const std::string deep = nested("[", "]", 3000);
  // Each "{\"a\":" is 5 bytes, so offset 15000 falls right after the last `"a":`. Inserting "1"
  // there makes the innermost object {"a":1}, which keeps the body well-formed so that only its
  // depth is wrong.
  const std::string deep_objects = nested("{\"a\":", "}", 3000).replace(3000 * 5, 0, "1");
  std::string many_keys = "{";
  // Builds {"k0":0,"k1":0,...,"k39999":0}; the ternary leaves the comma off the first key only.
  for (int i = 0; i < 40000; ++i) many_keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  many_keys += "}";
  const std::string depth_message = "請求內容的巢狀層數超過 64 層。";
  const std::string keys_message = "請求內容的單一物件欄位超過 256 個。";
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string message;
  };
  // The six deep bodies place the nesting in a field each route reads (label, ip, serial). The
  // depth refusal must therefore come ahead of the per-field checks, which the last three shallow
  // cases exercise.
  const Case cases[] = {
      {"/api/teleport", R"({"lat":1,"lng":2,"label":)" + deep + "}", 400, depth_message},
      {"/api/favorites", R"({"lat":1,"lng":2,"label":)" + deep_objects + "}", 400, depth_message},
      {"/api/android/wifi-pair", R"({"ip":)" + deep + R"(,"port":5,"code":"1"})", 400,
       depth_message},
      {"/api/android/wifi-connect", R"({"ip":)" + deep + "}", 400, depth_message},
      {"/api/android/wifi-disconnect", R"({"serial":)" + deep + "}", 400, depth_message},
      {"/api/android/enable-wifi", R"({"serial":)" + deep + "}", 400, depth_message},
      {"/api/teleport", many_keys, 400, keys_message},
      // Within the limits a nested label is refused as not being text.
      {"/api/teleport", R"({"lat":1,"lng":2,"label":[["a"]]})", 400, "label 必須是文字。"},
      {"/api/favorites", R"({"lat":1,"lng":2,"label":{"a":1}})", 400, "label 必須是文字。"},
      {"/api/android/wifi-connect", R"({"ip":{"a":[1]}})", 400, "ip 必須是文字。"},
  };
  for (const auto& tc : cases) {
    const auto started = std::chrono::steady_clock::now();
    const std::string answer = post(tc.path, tc.body);
    EXPECT_EQ(status_of(answer), tc.status) << tc.path << ": " << answer.substr(0, 200);
    // The expected message is searched as a substring of the raw HTTP answer, so headers and JSON
    // escaping around it do not matter.
    EXPECT_NE(answer.find(tc.message), std::string::npos)
        << tc.path << ": " << answer.substr(0, 400);
    // Refused before any work that grows with the input (generous for a loaded sanitizer build).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << tc.path;
    expect_alive();
  }
}

TEST_F(HostileInputTest, HostileFramings) {
  // 9 * 1024 * 1024 = 9437184 bytes. That is the same count as the hex chunk size "900000" and the
  // Content-Length used below.
  const std::string nine_mib(9 * 1024 * 1024, ' ');
  std::string many_chunks;
  // 144 chunks of 0x10000 = 65536 bytes add up to 9437184 bytes. No single chunk is large, so the
  // limit must apply to the running total.
  for (int i = 0; i < 144; ++i)
    many_chunks += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";  // 9 MiB
  many_chunks += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string body = R"({"lat":1,"lng":2,"label":"x"})";
  // In the 413 cases, the server may refuse and close before the whole request is written.
  // send_all then simply returns false.
  const Case cases[] = {
      {"one chunk above the limit",
       head("POST", "/api/favorites", "Transfer-Encoding: chunked\r\n\r\n") + "900000\r\n" +
           nine_mib,
       413},
      {"many chunks above the limit",
       head("POST", "/api/favorites", "Transfer-Encoding: chunked\r\n\r\n") + many_chunks, 413},
      {"length above the limit",
       head("POST", "/api/favorites", "Content-Length: 9437184\r\n\r\n") + nine_mib, 413},
      {"gzip body",
       head("POST", "/api/favorites", "Content-Encoding: gzip\r\nContent-Length: 20\r\n\r\n") +
           std::string(20, 'x'),
       415},
      {"brotli chunked body",
       head("POST", "/api/favorites",
            "Content-Encoding: br\r\nTransfer-Encoding: chunked\r\n\r\n") +
           "1\r\nx\r\n0\r\n\r\n",
       415},
      {"length and chunked",
       head("POST", "/api/favorites", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n") +
           "0\r\n\r\n",
       400},
      {"two lengths",
       head("POST", "/api/favorites", "Content-Length: 5\r\nContent-Length: 6\r\n\r\n") + "{}   ",
       400},
      {"length not a number",
       head("POST", "/api/favorites", "Content-Length: 5x\r\n\r\n") + "{}   ", 400},
      {"other transfer coding",
       head("POST", "/api/favorites", "Transfer-Encoding: gzip, chunked\r\n\r\n") + "0\r\n\r\n",
       400},
      {"chunk size with sign",
       head("POST", "/api/favorites", "Transfer-Encoding: chunked\r\n\r\n") +
           "+5\r\n{}   \r\n0\r\n\r\n",
       400},
      {"trailer after last chunk",
       head("POST", "/api/favorites", "Transfer-Encoding: chunked\r\n\r\n") +
           "2\r\n{}\r\n0\r\nX: y\r\n\r\n",
       400},
      {"head above 64 KiB",
       head("GET", "/api/env", "X-Long: " + std::string(70000, 'a') + "\r\n\r\n"), 431},
      {"chunked within the limit",
       head("POST", "/api/favorites", "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n") +
           "5\r\n" + body.substr(0, 5) + "\r\n" + hex(body.size() - 5) + "\r\n" + body.substr(5) +
           "\r\n0\r\n\r\n",
       200},
  };
  for (const auto& tc : cases) {
    RawConnection c(port_);
    ASSERT_TRUE(c.connected());
    // Sending runs on its own thread while this one reads. A server that answers early without
    // draining a 9 MiB request could otherwise leave a blocking send waiting forever before any
    // read starts.
    std::thread sender([&] { c.send_all(tc.request); });
    const std::string answer = c.read_for(10000ms);
    // The join inside the iteration keeps `c` and `tc`, captured by reference, alive for the
    // sender's whole run.
    sender.join();
    EXPECT_EQ(status_of(answer), tc.status) << tc.name << ": " << answer.substr(0, 300);
    // Refusals must carry X-Frame-Options: DENY just as normal answers do.
    EXPECT_NE(answer.find("X-Frame-Options: DENY"), std::string::npos) << tc.name;
    expect_alive();
  }
}

// This request is built without head(), so it has no cookie, and it carries a gzip encoding that
// otherwise earns 415. Getting 403 shows the cookie check runs before the body-encoding checks.
TEST_F(HostileInputTest, GuardAnswersBeforeBodyRefusals) {
  RawConnection c(port_);
  c.send_all(
      "POST /api/favorites HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: "
      "gzip\r\nContent-Length: 4\r\n\r\nabcd");
  EXPECT_EQ(status_of(c.read_for(5000ms)), 403);  // no cookie
}

TEST_F(HostileInputTest, PipelinedRequestsAnsweredInOrder) {
  RawConnection c(port_);
  const std::string body = R"({"lat":1,"lng":2})";
  // Four requests go out in one write. Only the last asks to close, so the server's close after
  // the fourth answer ends read_for.
  c.send_all(head("GET", "/healthz", "\r\n") +
             head("POST", "/api/favorites",
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n") +
             body + head("GET", "/api/nothing-here", "\r\n") +
             head("GET", "/api/env", "Connection: close\r\n\r\n"));
  const std::string answers = c.read_for(5000ms);
  std::vector<int> statuses;
  // Every status line found in the combined stream is collected in order of appearance.
  for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos;
       at = answers.find("HTTP/1.1 ", at + 1))
    statuses.push_back(std::stoi(answers.substr(at + 9, 3)));
  // The expected order is health 200, favorite saved 200 (lat/lng without a label), unknown path
  // 404, and env 200.
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 404, 200})) << answers;
  // The desktop_platform key shows the last answer really came from the env route.
  EXPECT_NE(answers.find("\"desktop_platform\""), std::string::npos);
}

}  // namespace
}  // namespace tarvolo
