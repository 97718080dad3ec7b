// Runtime data: a sync of five 2 MiB files over loopback HTTPS (time and
// resident-memory growth, which streaming keeps small), and /api/airports on
// the largest catalog that unique IATA codes allow (first request with full
// validation, then the cached median).

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/http_client.h"
#include "data/runtime_data_fixture.h"
#include "local_api.h"
#include "proc_status.h"

using namespace std::chrono;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using tarvolo::bench::status_kib;

// Pads a JSON object with an ignored key up to about `bytes` (inside the
// object at `inner` when the top level has no free keys).
std::string padded(Json doc, std::size_t bytes, const std::string& inner = "") {
  const std::size_t base = doc.dump().size();
  Json& target = inner.empty() ? doc : doc[inner];
  target["benchPadding"] = std::string(bytes > base + 20 ? bytes - base - 20 : 0, 'x');
  return doc.dump();
}

void bench_sync() {
  // The server runs in a child process so that its copies of the files do
  // not count in the resident memory measured here.
  (void)tarvolo::test::test_authority();  // one certificate authority for both sides
  (void)tarvolo::test::signing_key();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  const pid_t server_pid = ::fork();
  if (server_pid == 0) {
    ::close(pipe_fds[0]);
    const std::size_t size = 2 << 20;
    std::map<std::string, std::string> files = {
        {"dice_cities.json", padded(Json::object(), size)},
        {"theme_parks.json", padded(Json::object(), size)},
        {"airports.json", padded(tarvolo::test::sample_airports(3000), size)},
        {"poi_tags.json", padded(tarvolo::test::sample_poi_tags(), size)},
        {"city_walk_areas.json", padded(tarvolo::test::sample_city_walk_areas(), size, "taipei")}};
    tarvolo::test::DataServer server;
    server.publish("2026.09.01", files);
    const std::string url = server.manifest_url() + "\n";
    (void)!::write(pipe_fds[1], url.data(), url.size());
    ::close(pipe_fds[1]);
    for (;;) ::pause();
  }
  ::close(pipe_fds[1]);
  std::string manifest_url;
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') manifest_url += c;
  ::close(pipe_fds[0]);

  tarvolo::test::TempDir dir;
  tarvolo::DataUpdateOptions o;
  o.root = dir.path() / "runtime-data";
  o.shipped_dir = dir.path();
  o.manifest_url = manifest_url;
  o.trusted_hosts = std::vector<std::string>{"127.0.0.1"};
  o.public_key_pem = tarvolo::test::signing_key().public_text;
  o.http = tarvolo::make_http_client(tarvolo::test::test_authority().ca_cert);
  tarvolo::DataUpdateManager manager(o);
  // One small request first: loading the TLS libraries' code and the CA
  // store is start-up cost, not what a sync of large files adds.
  {
    tarvolo::HttpRequest warm;
    warm.url = manifest_url;
    (void)tarvolo::http_fetch_text(*o.http, warm);
  }

  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  const long before = status_kib("VmRSS:");
  Json result;
  const double ms = tarvolo::bench::elapsed_ms([&] { result = manager.sync(seconds(8)); });
  const long peak = status_kib("VmHWM:");
  std::printf(
      "sync of 5 x 2 MiB over loopback HTTPS: %.1f ms (%s), RSS %ld KiB -> peak %ld KiB (+%.2f "
      "MiB)\n",
      ms, result["success"] == true ? "ok" : result.dump().c_str(), before, peak,
      (peak - before) / 1024.0);
  ::kill(server_pid, SIGKILL);
  ::waitpid(server_pid, nullptr, 0);
}

// The same request from a client that reads in large pieces into a reused
// buffer, as a browser does: what the server and loopback cost without
// cpp-httplib's client, which reads 4 KiB per call into a growing string.
void bench_airports_large_reads(int port, const std::string& token) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request =
      "GET /api/airports HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nCookie: " + tarvolo::api::LOCAL_API_COOKIE + "=" + token + "\r\n\r\n";
  std::vector<char> buffer(8 << 20);
  auto timed = [&]() -> double {
    const auto start = steady_clock::now();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return -1;
    std::size_t got = 0, total = 0;
    while (total == 0 || got < total) {
      const ssize_t n = ::recv(fd, buffer.data() + got, buffer.size() - got, 0);
      if (n <= 0) return -1;
      got += static_cast<std::size_t>(n);
      if (total == 0) {
        const std::string_view head(buffer.data(), got);
        const auto end = head.find("\r\n\r\n");
        const auto length = head.find("Content-Length: ");
        if (end == std::string_view::npos || length == std::string_view::npos) continue;
        total = end + 4 + std::stoul(std::string(head.substr(length + 16, 12)));
      }
    }
    return duration<double, std::milli>(steady_clock::now() - start).count();
  };
  std::vector<double> times;
  for (int i = 0; i < 200; ++i) {
    const double ms = timed();
    if (ms < 0) break;
    times.push_back(ms);
  }
  ::close(fd);
  if (times.size() < 200) {
    std::printf("  large-read client failed\n");
    return;
  }
  std::sort(times.begin(), times.end());
  std::printf("  same, client reading large pieces: median %.2f ms, p99 %.2f ms\n",
              times[times.size() / 2], times[times.size() * 99 / 100]);
}

void bench_airports() {
  tarvolo::test::TempDir dir;
  const fs::path version = dir.path() / "tarvolo/runtime-data/versions/2026.09.01";
  fs::create_directories(version);
  const std::size_t count = 26 * 26 * 26;  // every three-letter code
  tarvolo::test::write_text(version / "airports.json",
                            tarvolo::test::sample_airports(count).dump());
  tarvolo::test::write_text(dir.path() / "tarvolo/runtime-data/current.json",
                            Json{{"schema_version", 1}, {"data_version", "2026.09.01"}}.dump());
  tarvolo::test::ScopedEnv data_home("XDG_DATA_HOME", dir.path().string());
  tarvolo::test::ScopedEnv active("TARVOLO_DEV_USE_ACTIVE_RUNTIME_DATA", "1");

  tarvolo::bench::LocalApi api;
  auto timed = [&] {
    const auto [ms, res] = api.timed_get("/api/airports");
    if (!res || res->status != 200) std::printf("  request failed\n");
    return std::make_pair(ms, res ? res->body.size() : 0);
  };
  const auto [first, bytes] = timed();
  std::vector<double> cached;
  for (int i = 0; i < 200; ++i) cached.push_back(timed().first);
  const tarvolo::bench::Figures f = tarvolo::bench::figures(cached);
  std::printf(
      "/api/airports with %zu airports (%.1f MiB answer): first %.1f ms, cached median %.2f ms, "
      "p99 %.2f ms\n",
      count, bytes / 1048576.0, first, f.median, f.p99);
  bench_airports_large_reads(api.port(), api.token());
}

}  // namespace

int main() {
  bench_sync();
  bench_airports();
  return 0;
}
