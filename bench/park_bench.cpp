// Park loop generation: a 2,000-node footpath network (goal: under 20 ms a
// loop), and every park of the shipped catalog.
//   tarvolo-bench-park [loops, default 200]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "content/theme_parks.h"

using namespace std::chrono;
using Json = nlohmann::ordered_json;

namespace {

constexpr double METRES_PER_DEG = 111194.92664455873;

// 40 x 50 paths 15 m apart, each node moved up to 4 m, with a diagonal in
// every seventh cell: a dense park of 2,000 nodes.
Json network_2000() {
  std::uint64_t state = 42;
  auto unit = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  const int rows = 40, cols = 50;
  const double lat0 = 35.63, lng0 = 139.88;
  const double dlat = 15.0 / METRES_PER_DEG;
  const double dlng = 15.0 / (METRES_PER_DEG * std::cos(lat0 * M_PI / 180.0));
  Json nodes = Json::array();
  Json edges = Json::array();
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      nodes.push_back(
          {lat0 + (r + (unit() - 0.5) * 0.5) * dlat, lng0 + (c + (unit() - 0.5) * 0.5) * dlng});
      const int i = r * cols + c;
      if (c + 1 < cols) edges.push_back({i, i + 1});
      if (r + 1 < rows) edges.push_back({i, i + cols});
      if (c + 1 < cols && r + 1 < rows && i % 7 == 0) edges.push_back({i, i + cols + 1});
    }
  return {{"id", "bench"},
          {"verifiedBoundary", true},
          {"walk_network", {{"nodes", nodes}, {"edges", edges}}}};
}

struct Timing {
  double median_ms, p95_ms, max_ms;  // wall clock
  double cpu_median_ms, cpu_p95_ms;  // this thread's CPU time: the machine may be shared
  std::size_t points;
};

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Timing time_loops(const Json& park, int loops) {
  const auto pick = tarvolo::default_park_pick();
  std::vector<double> ms, cpu;
  std::size_t points = 0;
  for (int i = 0; i < loops; ++i) {
    const auto start = steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    points = tarvolo::_park_network_route(park, pick).size();
    cpu.push_back(thread_cpu_ms() - cpu_start);
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  return {ms[ms.size() / 2],   ms[ms.size() * 95 / 100],   ms.back(),
          cpu[cpu.size() / 2], cpu[cpu.size() * 95 / 100], points};
}

}  // namespace

int main(int argc, char** argv) {
  const int loops = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const Json park = network_2000();
  const Timing t = time_loops(park, loops);
  std::printf(
      "park loop, 2,000 nodes / %zu edges: wall median %.2f ms, p95 %.2f ms, max %.2f ms; CPU "
      "median %.2f ms, "
      "p95 %.2f ms (%zu points; goal < 20 ms)\n",
      park["walk_network"]["edges"].size(), t.median_ms, t.p95_ms, t.max_ms, t.cpu_median_ms,
      t.cpu_p95_ms, t.points);
  // Judged on CPU time: other work on the machine inflates the wall clock.
  int status = t.cpu_p95_ms < 20.0 ? 0 : 1;

  const Json catalog = tarvolo::_load_theme_parks(TARVOLO_THEME_PARKS_FILE);
  double worst = 0;
  std::string worst_id;
  std::size_t walkable = 0, nodes_of_worst = 0;
  for (const auto& p : catalog.value("parks", Json::array())) {
    try {
      const Timing pt = time_loops(p, std::max(1, loops / 20));
      ++walkable;
      if (pt.max_ms > worst) {
        worst = pt.max_ms;
        worst_id = p.value("id", "");
        nodes_of_worst = p["walk_network"]["nodes"].size();
      }
    } catch (const tarvolo::ParkRouteError&) {
      // a park without a verified network has no loop
    }
  }
  std::printf("shipped catalog: %zu parks with a loop, slowest %s (%zu nodes) %.2f ms\n", walkable,
              worst_id.c_str(), nodes_of_worst, worst);
  if (status != 0) std::printf("❌ park loop slower than 20 ms\n");
  return status;
}
