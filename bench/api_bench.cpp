// Measures the local API: start-up to first /healthz, throughput and latency
// of GET /api/env with concurrent keep-alive clients, idle memory and CPU.

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/process.h"

using namespace std::chrono;
using tarvolo::ChildProcess;

namespace {

constexpr int PORT = 18765;

// Stdin is not piped. On failure the error is printed and null is returned; main then exits with
// 1.
std::unique_ptr<ChildProcess> start_server() {
  std::string error;
  ChildProcess::StartOptions options;
  options.stdin_pipe = false;
  auto child = ChildProcess::start({TARVOLO_API_BINARY, std::to_string(PORT)}, options, &error);
  if (!child) std::fprintf(stderr, "cannot start: %s\n", error.c_str());
  return child;
}

// Polls every 0.5 ms with a 200 ms connect timeout and no overall limit, so it returns only once
// /healthz answers 200. The time is counted from `started`, so process spawn is included.
double wait_healthy(steady_clock::time_point started) {
  httplib::Client c("127.0.0.1", PORT);
  c.set_connection_timeout(milliseconds(200));
  while (true) {
    if (auto r = c.Get("/healthz"); r && r->status == 200)
      return duration<double, std::milli>(steady_clock::now() - started).count();
    std::this_thread::sleep_for(microseconds(500));
  }
}

// rfind(key, 0) == 0 tests for a prefix, and stol skips the spaces after the key. For example,
// "VmRSS:   12345 kB" gives 12345. Returns -1 when the file or key is absent.
long proc_value(pid_t pid, const char* file, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// Parsing starts after the last ')' because the command name in /proc stat may itself contain
// spaces or parentheses. The +2 skips ") ", so the first token read is field 3. Fields 14 and 15
// are user and system time in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

// Sorts the caller's vector in place. The index is floor(p * n), clamped to n - 1: n = 15 at p =
// 0.5 gives index 7, and n = 1000 at p = 0.99 gives 990.
double percentile(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  // 1. Start-up: process start to first successful /healthz.
  std::vector<double> startups;
  for (int i = 0; i < 15; ++i) {
    auto started = steady_clock::now();
    auto server = start_server();
    if (!server) return 1;
    startups.push_back(wait_healthy(started));
    server->terminate();
  }
  // Sorted here so front() and back() are the minimum and maximum.
  std::sort(startups.begin(), startups.end());
  std::printf("start to first /healthz: median %.1f ms (min %.1f, max %.1f, n=%zu)\n",
              percentile(startups, 0.5), startups.front(), startups.back(), startups.size());

  // 2. Throughput with 16 keep-alive clients.
  auto server = start_server();
  if (!server) return 1;
  wait_healthy(steady_clock::now());
  std::this_thread::sleep_for(seconds(1));
  std::printf("fresh idle server: VmRSS %ld kB\n", proc_value(server->pid(), "status", "VmRSS:"));
  httplib::Client page("127.0.0.1", PORT);
  // Only the name=value part before the first ';' of Set-Cookie is kept, for the Cookie header.
  auto home = page.Get("/");
  const std::string cookie = home->get_header_value("Set-Cookie")
                                 .substr(0, home->get_header_value("Set-Cookie").find(';'));
  constexpr int CLIENTS = 16;
  constexpr auto DURATION = seconds(5);
  std::vector<std::vector<double>> latencies(CLIENTS);
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  const auto bench_start = steady_clock::now();
  for (int t = 0; t < CLIENTS; ++t) {
    // Each thread has its own client and writes only latencies[t], so no lock is needed. failures
    // is atomic. A failed request's time is still recorded.
    threads.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", PORT);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      httplib::Headers headers{{"Cookie", cookie}};
      while (steady_clock::now() - bench_start < DURATION) {
        auto s = steady_clock::now();
        auto r = c.Get("/api/env", headers);
        latencies[t].push_back(duration<double, std::milli>(steady_clock::now() - s).count());
        if (!r || r->status != 200) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  // Measured after the joins, so the last requests that run past 5 s count in the rate.
  const double secs = duration<double>(steady_clock::now() - bench_start).count();
  std::printf(
      "GET /api/env, %d keep-alive clients: %.0f req/s, p50 %.3f ms, p99 %.3f ms, failures %ld\n",
      CLIENTS, static_cast<double>(all.size()) / secs, percentile(all, 0.5), percentile(all, 0.99),
      failures.load());

  // 3. Idle: resident memory and CPU over a quiet period after keep-alives end.
  std::this_thread::sleep_for(seconds(6));
  // The difference of utime+stime over the 5 s sleep is the CPU the idle server used, in units of
  // 1/sysconf(_SC_CLK_TCK) s.
  const long ticks_before = cpu_ticks(server->pid());
  std::this_thread::sleep_for(seconds(5));
  const long ticks_after = cpu_ticks(server->pid());
  std::printf("idle: VmRSS %ld kB, CPU ticks over 5 s idle: %ld (ticks of 1/%ld s)\n",
              proc_value(server->pid(), "status", "VmRSS:"), ticks_after - ticks_before,
              sysconf(_SC_CLK_TCK));
  server->terminate();
  return 0;
}
