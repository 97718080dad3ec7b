// A walk on an iPhone with a fake persistent link that stamps every write:
// the gaps between writes, the CPU the walk costs, and the memory a very long
// route takes.
//   tarvolo-bench-walk [walk seconds, default 60]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "engine/device_manager.h"
#include "fakes/fake_device_services.h"
#include "fakes/fake_location_services.h"

using namespace std::chrono;
using tarvolo::LocationSimulator;
using RoutePoint = LocationSimulator::RoutePoint;

namespace {

// Adds user and system CPU time for the whole process, so time spent on every thread of the
// simulator counts. The seconds and the microseconds are summed separately, then joined.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Resident memory in MB, taken from the VmRSS line (reported in kB, hence the division by 1024).
// Returns 0 when the line is not found.
double rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// A ring around Taipei with `count` points about 10 m apart.
std::vector<RoutePoint> route(int count) {
  std::vector<RoutePoint> points;
  // The ring's circumference is count × 10 m, so the radius in metres is that over 2π, turned into
  // degrees at 111320 m per degree. For 50 points: 500 m / 2π ≈ 79.6 m ≈ 0.000715°.
  const double radius = count * 10.0 / (2 * M_PI) / 111320.0;
  for (int i = 0; i < count; ++i) {
    const double a = 2 * M_PI * i / count;
    points.push_back({25.033 + radius * std::sin(a), 121.5654 + radius * std::cos(a)});
  }
  return points;
}

// Builds a simulator on fake device and location services, attaches the device "U1" and opens the
// persistent GPS link. A failed connect ends the whole benchmark with exit code 1.
std::unique_ptr<LocationSimulator> iphone(
    std::shared_ptr<tarvolo::test::FakeLocationServices> link) {
  tarvolo::SimulatorDeps deps;
  deps.device_services = std::make_shared<tarvolo::test::FakeDeviceServices>();
  deps.location_services = std::move(link);
  auto sim = std::make_unique<LocationSimulator>(deps);
  sim->session().attach("U1", tarvolo::DeviceInfo{"U1", "iPhone", "iPhone15,2", "17.4", true,
                                                  tarvolo::DevicePlatform::ios, "USB"});
  if (!sim->persistent_gps().connect("U1", "17.4")) std::exit(1);
  return sim;
}

}  // namespace

int main(int argc, char** argv) {
  const double walk_seconds = argc > 1 ? std::stod(argv[1]) : 60.0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  auto link = std::make_shared<tarvolo::test::FakeLocationServices>();
  auto sim = iphone(link);
  // Lets start-up work settle before the idle memory reading, which later serves as one of the two
  // baselines.
  std::this_thread::sleep_for(milliseconds(500));
  const double idle_mb = rss_mb();

  const double cpu_before = cpu_seconds();
  const auto started = steady_clock::now();
  if (!sim->start_walk(route(50), 5.0, true)) {
    std::fprintf(stderr, "the walk did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(duration<double>(walk_seconds));
  sim->stop_walk();
  const double wall = duration<double>(steady_clock::now() - started).count();
  const double cpu = cpu_seconds() - cpu_before;

  // Each stamp marks one write on the fake link; the gaps are the differences between neighbours.
  // With fewer than two writes there are no gaps, and the mean stays 0.
  auto times = link->set_times();
  std::vector<double> gaps;
  for (std::size_t i = 1; i < times.size(); ++i)
    gaps.push_back(duration<double>(times[i] - times[i - 1]).count());
  double mean = 0, longest = 0;
  for (double g : gaps) {
    mean += g;
    longest = std::max(longest, g);
  }
  mean = gaps.empty() ? 0 : mean / static_cast<double>(gaps.size());
  std::printf(
      "walk %.0f s, 50 points: %zu writes, longest gap %.3f s (goal < 0.4), mean %.4f s (goal 0.3 ± 5%%)\n",
      wall, times.size(), longest, mean);
  // CPU share of one core, e.g. 0.3 s of CPU over a 60 s walk gives 0.50 %.
  std::printf("CPU during the walk: %.3f s of %.1f s = %.2f %% of one core (goal < 1 %%)\n", cpu,
              wall, 100.0 * cpu / wall);

  (void)sim->stop_simulation();
  // Frees the first simulator before the long walk, so its memory is not counted in the second
  // measurement.
  sim.reset();
  auto big_link = std::make_shared<tarvolo::test::FakeLocationServices>();
  auto big = iphone(big_link);
  std::this_thread::sleep_for(milliseconds(300));
  const double before_mb = rss_mb();
  if (!big->start_walk(route(50000), 5.0, true)) {
    std::fprintf(stderr, "the long walk did not start\n");
    return 1;
  }
  // Reads memory three seconds into the 50,000-point walk, while the route is held.
  std::this_thread::sleep_for(seconds(3));
  const double walking_mb = rss_mb();
  big->stop_walk();
  std::printf("RSS: idle %.1f MB; 50,000-point walk %.1f MB (+%.1f MB over idle, goal < 40)\n",
              idle_mb, walking_mb, walking_mb - std::min(idle_mb, before_mb));
  return 0;
}
