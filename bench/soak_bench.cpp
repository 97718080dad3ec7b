// Soak and starvation figures of the local API against the release binary:
//  1. a fresh /healthz and a fresh API request while 500 idle sockets and 80
//     slow-header connections (one byte every 2 s) are open (goal < 100 ms);
//  2. one million keep-alive GET /api/env and 100,000 new connections, with
//     resident memory after the first 10,000 requests and at the end (goal:
//     within 5 MB).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"

using namespace std::chrono;
using tarvolo::ChildProcess;

namespace {

// Fixed port passed to the server binary as its argument; connect_local always dials loopback on
// it.
constexpr int PORT = 18766;

// Returns -1 when connect fails. TCP_NODELAY keeps Nagle from holding back the small requests,
// which would otherwise inflate the latencies.
int connect_local() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Closes with a reset, so a hundred thousand connections leave no TIME_WAIT behind.
void close_abort(int fd) {
  // Linger on with a zero timeout makes close send a reset instead of a normal shutdown.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Sends one request and reads its whole answer; the status, or 0 on failure.
int exchange(int fd, const std::string& request, std::string& buf) {
  // A short send counts as failure; there is no retry for the rest.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return 0;
  buf.clear();
  // need stays npos until the blank line ending the headers arrives; then it is header end + 4 +
  // Content-Length, e.g. headers ending at offset 100 with length 20 give 124. A reply without
  // Content-Length in its headers returns 0.
  std::size_t need = std::string::npos;
  char chunk[8192];
  while (need == std::string::npos || buf.size() < need) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (need == std::string::npos) {
      const auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const auto cl = buf.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return 0;
      need = end + 4 + std::stoul(buf.substr(cl + 16));
    }
  }
  // In "HTTP/1.1 200 OK" the three status digits start at offset 9.
  return std::stoi(buf.substr(9, 3));
}

// Resident memory of the server process, read from its /proc status file; -1 when the VmRSS line
// is absent.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Times connect, request and full reply on a new socket; any failure or non-200 status gives -1 so
// the report can count it.
double fresh_request_ms(const std::string& request) {
  const auto started = steady_clock::now();
  const int fd = connect_local();
  if (fd < 0) return -1;
  std::string buf;
  const int status = exchange(fd, request, buf);
  close_abort(fd);
  if (status != 200) return -1;
  return duration<double, std::milli>(steady_clock::now() - started).count();
}

}  // namespace

int main() {
  std::string error;
  ChildProcess::StartOptions options;
  options.stdin_pipe = false;
  // The server listens on PORT; stdin_pipe is false, so no stdin pipe is set up.
  auto server = ChildProcess::start({TARVOLO_API_BINARY, std::to_string(PORT)}, options, &error);
  if (!server) {
    std::fprintf(stderr, "cannot start: %s\n", error.c_str());
    return 1;
  }
  const std::string host = "Host: 127.0.0.1:" + std::to_string(PORT) + "\r\n";
  std::string buf;
  std::string cookie;
  // Polls up to 1000 times, 10 ms apart (about 10 s), until the server is up and its GET / reply
  // sets the session cookie. The cookie is cut from its name up to the first ';'.
  for (int i = 0; i < 1000 && cookie.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    const int fd = connect_local();
    if (fd < 0) continue;
    if (exchange(fd, "GET / HTTP/1.1\r\n" + host + "\r\n", buf) == 200) {
      const auto at = buf.find("tarvolo_local_session=");
      cookie = buf.substr(at, buf.find(';', at) - at);
    }
    close_abort(fd);
  }
  if (cookie.empty()) return 1;
  // /api/env carries the session cookie; /healthz is sent without one.
  const std::string env = "GET /api/env HTTP/1.1\r\n" + host + "Cookie: " + cookie + "\r\n\r\n";
  const std::string health = "GET /healthz HTTP/1.1\r\n" + host + "\r\n";

  // 1. Starvation: idle sockets and slow heads, then fresh requests.
  {
    std::vector<int> idle, slow;
    // Idle sockets connect and never send anything.
    for (int i = 0; i < 500; ++i) idle.push_back(connect_local());
    for (int i = 0; i < 80; ++i) slow.push_back(connect_local());
    std::atomic<bool> done{false};
    // Sends the next byte of an unfinished header to every slow socket, then waits 2 s in 100 ms
    // steps so done stops it quickly. The header never gets its closing blank line.
    std::thread dripper([&] {
      const std::string head =
          "GET /healthz HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
      for (std::size_t at = 0; !done && at < head.size(); ++at) {
        for (int fd : slow) (void)::send(fd, head.data() + at, 1, MSG_NOSIGNAL);
        for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(milliseconds(100));
      }
    });
    // One second lets the idle and slow connections settle before fresh requests are timed.
    std::this_thread::sleep_for(seconds(1));
    std::vector<double> h, e;
    for (int i = 0; i < 20; ++i) {
      h.push_back(fresh_request_ms(health));
      e.push_back(fresh_request_ms(env));
      std::this_thread::sleep_for(milliseconds(100));
    }
    done = true;
    dripper.join();
    auto report = [](const char* what, std::vector<double>& v) {
      // Failed requests are -1 and sort to the front of the vector.
      const long failed = std::count(v.begin(), v.end(), -1.0);
      std::sort(v.begin(), v.end());
      std::printf(
          "fresh %s with 500 idle + 80 slow-header connections open: median %.2f ms, max %.2f ms, "
          "failed %ld of %zu (goal < 100 ms)\n",
          what, v[v.size() / 2], v.back(), failed, v.size());
    };
    report("/healthz", h);
    report("/api/env", e);
    for (int fd : idle) ::close(fd);
    for (int fd : slow) ::close(fd);
  }

  // 2. Soak: one million keep-alive requests, then 100,000 new connections.
  constexpr int CLIENTS = 4;
  constexpr long KEEP_ALIVE = 1'000'000, NEW = 100'000, WARM = 10'000;
  // Each fetch_add on sent claims one request, so the four threads share exactly KEEP_ALIVE
  // claims; failures counts both phases.
  std::atomic<long> sent{0}, failures{0};
  long rss_warm = -1;
  const auto soak_start = steady_clock::now();
  {
    std::vector<std::thread> clients;
    for (int t = 0; t < CLIENTS; ++t)
      clients.emplace_back([&] {
        std::string b;
        int fd = connect_local();
        while (sent.fetch_add(1) < KEEP_ALIVE) {
          // On a failed exchange the thread reconnects and retries once; only a failed retry is
          // counted.
          if (fd < 0 || exchange(fd, env, b) != 200) {
            // The server ends a connection after 1,000 requests; open another.
            if (fd >= 0) ::close(fd);
            fd = connect_local();
            if (fd < 0 || exchange(fd, env, b) != 200) ++failures;
          }
        }
        if (fd >= 0) ::close(fd);
      });
    while (sent.load() < WARM) std::this_thread::sleep_for(milliseconds(1));
    rss_warm = rss_kb(server->pid());
    for (auto& c : clients) c.join();
  }
  const double keep_alive_secs = duration<double>(steady_clock::now() - soak_start).count();
  const long rss_after_keep_alive = rss_kb(server->pid());
  std::atomic<long> opened{0};
  const auto new_start = steady_clock::now();
  {
    std::vector<std::thread> clients;
    for (int t = 0; t < CLIENTS; ++t)
      clients.emplace_back([&] {
        std::string b;
        // Every claim is a new connection with a single request, ended by a reset.
        while (opened.fetch_add(1) < NEW) {
          const int fd = connect_local();
          if (fd < 0 || exchange(fd, env, b) != 200) ++failures;
          if (fd >= 0) close_abort(fd);
        }
      });
    for (auto& c : clients) c.join();
  }
  const double new_secs = duration<double>(steady_clock::now() - new_start).count();
  // A one-second pause comes before the final memory sample.
  std::this_thread::sleep_for(seconds(1));
  const long rss_end = rss_kb(server->pid());
  std::printf(
      "soak: %ld keep-alive GET /api/env in %.1f s (%.0f req/s), %ld new connections in %.1f s "
      "(%.0f conn/s), failures %ld\n",
      KEEP_ALIVE, keep_alive_secs, static_cast<double>(KEEP_ALIVE) / keep_alive_secs, NEW, new_secs,
      static_cast<double>(NEW) / new_secs, failures.load());
  // The last figure is end minus warm RSS in kB; 5 MB is about 5,000 kB.
  std::printf(
      "soak: VmRSS after %ld requests %ld kB, after the keep-alive run %ld kB, at the end %ld kB: "
      "%+ld kB (goal within 5 MB)\n",
      WARM, rss_warm, rss_after_keep_alive, rss_end, rss_end - rss_warm);
  server->terminate();
  // The exit status depends only on request failures, not on timings or memory.
  return failures.load() == 0 ? 0 : 1;
}
