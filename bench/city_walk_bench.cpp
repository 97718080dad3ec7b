// City walk and event route over a city of 100 hotspots spread along a
// 15 km winding line: median and slowest of many generations.
//   tarvolo-bench-city-walk [runs, default 500]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/random_source.h"
#include "content/city_walk_catalog.h"
#include "engine/city_walk.h"

using namespace std::chrono;
using Json = nlohmann::ordered_json;

namespace {

// t runs from 0 to 1, so latitude climbs from 25.00 to 25.12 with a sine wiggle of ±0.01, while
// longitude swings around 121.45 by ±0.05. Every ninth index (0, 9, …, 99, twelve in all) gets the
// " Harbour" suffix. Each hotspot is a [lat, lng, name] array under the city key "bench".
Json hundred_hotspot_city() {
  Json spots = Json::array();
  for (int i = 0; i < 100; ++i) {
    const double t = i / 99.0;
    spots.push_back(Json{25.00 + 0.12 * t + 0.01 * std::sin(t * 12),
                         121.45 + 0.05 * std::cos(t * 7),
                         "景點 " + std::to_string(i + 1) + (i % 9 == 0 ? " Harbour" : "")});
  }
  return Json{
      {"bench",
       Json{{"name", "測試城"}, {"timeZone", "Asia/Taipei"}, {"tz", 8}, {"hotspots", spots}}}};
}

struct Figures {
  double median_ms, worst_ms;
  std::size_t points;
};

// The point count kept is the largest over all runs, since routes drawn from the random source may
// differ. The median is the upper middle of the sorted times.
template <class F>
Figures measure(int runs, F&& once) {
  std::vector<double> ms;
  std::size_t points = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = steady_clock::now();
    const std::size_t count = once();  // the route's points
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    points = std::max(points, count);
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back(), points};
}

// Only the median counts against the goal, and it must be strictly below it; the slowest run is
// printed only.
bool report(const char* name, const Figures& f, double goal_ms) {
  const bool ok = f.median_ms < goal_ms;
  std::printf("%-34s median %7.3f ms  slowest %7.3f ms  up to %zu points  (goal < %.0f ms) %s\n",
              name, f.median_ms, f.worst_ms, f.points, goal_ms, ok ? "ok" : "MISSED");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or zero argument becomes 1 run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  const Json cities = hundred_hotspot_city();
  // One random source serves all runs, so each generation draws fresh values.
  auto& random = tarvolo::default_random_source();
  bool ok = true;
  ok &= report("city walk, 100 hotspots",
               measure(runs,
                       [&] {
                         const auto walk =
                             tarvolo::generate_city_walk(cities, "bench", random).walk;
                         // A generation with no walk counts as 0 points.
                         return walk ? walk->points.size() : 0;
                       }),
               5.0);
  ok &= report("event route, 100 hotspots, 300 min",
               measure(runs,
                       [&] {
                         return tarvolo::_generate_event_route(cities, "bench", 300, 5.0, true,
                                                               random)["points"]
                             .size();
                       }),
               5.0);
  ok &= report("event route, 100 hotspots, 30 min",
               measure(runs,
                       [&] {
                         return tarvolo::_generate_event_route(cities, "bench", 30, 5.0, true,
                                                               random)["points"]
                             .size();
                       }),
               5.0);
  // Exits with 1 if any median missed its 5 ms goal.
  return ok ? 0 : 1;
}
