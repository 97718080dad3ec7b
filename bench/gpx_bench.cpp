// GPX import of a 50,000-point track: the reader alone in this process, and
// the whole upload through a running tarvolo-api (time per request as the
// page sees it, and the server's peak resident memory).

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "engine/gpx_parser.h"

using namespace std::chrono;

namespace {

constexpr int PORT = 18767;
// The import is checked against this exact count, in the parser loop and in the server's JSON
// answer.
constexpr int POINTS = 50000;
constexpr int RUNS = 10;

// A track as a phone app records it: elevation and time for every point
// (about 5 MiB, within the upload limit).
std::string track(int points) {
  // Latitude grows 1e-5 per point, longitude cycles every 1000 points and elevation runs from 10
  // to 59. The time is i seconds after midnight, so point 3725 is 01:02:05 and the last point,
  // 49999, is 13:53:19, well inside one day.
  std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="bench" xmlns="http://www.topografix.com/GPX/1/1">
 <trk><name>Long ride</name><trkseg>
)";
  // snprintf truncates anything longer than 319 characters. Each formatted point line is far
  // shorter.
  char line[320];
  for (int i = 0; i < points; ++i) {
    std::snprintf(line, sizeof line,
                  "  <trkpt lat=\"%.7f\" "
                  "lon=\"%.7f\"><ele>%.1f</ele><time>2026-05-01T%02d:%02d:%02dZ</time></trkpt>\n",
                  25.0 + i * 1e-5, 121.5 + (i % 1000) * 1e-5, 10.0 + i % 50, (i / 3600) % 24,
                  (i / 60) % 60, i % 60);
    text += line;
  }
  return text + " </trkseg></trk>\n</gpx>\n";
}

long proc_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string text = track(POINTS);
  // The process id in the name keeps concurrent runs apart. The folder is removed only on the
  // success path at the end.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarvolo-gpx-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "long.gpx", std::ios::binary) << text;
  std::printf("file: %d points, %.2f MiB\n", POINTS,
              static_cast<double>(text.size()) / (1024 * 1024));

  // 1. The reader alone.
  std::vector<double> parse_ms;
  for (int i = 0; i < RUNS; ++i) {
    const auto t0 = steady_clock::now();
    const auto points = tarvolo::GPXParser::parse(dir / "long.gpx");
    parse_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    // The comma expression prints the error and makes main return 1.
    if (points.size() != POINTS) return std::fprintf(stderr, "read %zu points\n", points.size()), 1;
  }
  std::printf("GPXParser::parse: median %.1f ms (min %.1f, max %.1f)\n", median(parse_ms),
              *std::min_element(parse_ms.begin(), parse_ms.end()),
              *std::max_element(parse_ms.begin(), parse_ms.end()));

  // 2. The upload through the server, with its own data folder.
  std::string error;
  tarvolo::ChildProcess::StartOptions options;
  options.stdin_pipe = false;
  // The server gets its own data home inside the temporary folder.
  options.env["XDG_DATA_HOME"] = (dir / "data").string();
  auto server =
      tarvolo::ChildProcess::start({TARVOLO_API_BINARY, std::to_string(PORT)}, options, &error);
  if (!server) return std::fprintf(stderr, "cannot start: %s\n", error.c_str()), 1;
  httplib::Client client("127.0.0.1", PORT);
  client.set_read_timeout(seconds(30));
  std::string set_cookie;
  // Up to 2000 tries at 5 ms apart, about 10 s plus request time, waiting for the server to answer
  // and hand out its cookie.
  for (int i = 0; i < 2000 && set_cookie.empty(); ++i) {
    if (auto home = client.Get("/"))
      set_cookie = home->get_header_value("Set-Cookie");
    else
      std::this_thread::sleep_for(milliseconds(5));
  }
  if (set_cookie.empty()) return std::fprintf(stderr, "server did not answer\n"), 1;
  const httplib::Headers headers{{"Cookie", set_cookie.substr(0, set_cookie.find(';'))}};
  // Resident memory just after the server first answers, before any upload.
  const long idle_kb = proc_kb(server->pid(), "VmRSS:");

  std::vector<double> import_ms;
  long first_kb = 0;
  for (int i = 0; i < RUNS; ++i) {
    // Multipart field "file" carrying the whole text, with a file name and a GPX content type.
    const httplib::MultipartFormDataItems items{{"file", text, "long.gpx", "application/gpx+xml"}};
    const auto t0 = steady_clock::now();
    auto res = client.Post("/api/gpx/import", headers, items);
    import_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    // VmHWM is the resident high-water mark, so this is the peak up to the end of the first
    // import.
    if (i == 0) first_kb = proc_kb(server->pid(), "VmHWM:");
    // The check looks for the compact substring "count":50000, so it relies on the answer having
    // no space after the colon.
    if (!res || res->status != 200 || res->body.find("\"count\":50000") == std::string::npos)
      return std::fprintf(stderr, "import failed: %d\n", res ? res->status : 0), 1;
  }
  // The high-water mark after all runs, for comparison with the first import's peak.
  const long peak_kb = proc_kb(server->pid(), "VmHWM:");
  std::printf("POST /api/gpx/import: median %.1f ms (min %.1f, max %.1f, n=%d)  goal < 300 ms\n",
              median(import_ms), *std::min_element(import_ms.begin(), import_ms.end()),
              *std::max_element(import_ms.begin(), import_ms.end()), RUNS);
  std::printf(
      "server resident memory: idle %.1f MB, peak after the first import %.1f MB, after all %.1f MB"
      "  goal < 60 MB\n",
      idle_kb / 1024.0, first_kb / 1024.0, peak_kb / 1024.0);
  server->terminate();
  std::filesystem::remove_all(dir);
  return 0;
}
