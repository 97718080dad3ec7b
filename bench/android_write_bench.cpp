// Android writes against the fake adb, one adb process per command ("one-shot")
// against one open adb shell per phone ("shell"): processes started, median
// write latency, and the longest gap between writes during a walk and a
// joystick run at the real cadence.
//   tarvolo-bench-android [run seconds, default 60]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/device_manager.h"
#include "fakes/fake_adb.h"
#include "fakes/fake_device_services.h"
#include "fakes/fake_location_services.h"

using namespace std::chrono;
using tarvolo::LocationSimulator;

namespace {

// The fake adb answers `devices` with the single phone PHONE1, reports the mock-location app-op as
// ignore, and accepts app-op set and location provider commands. The final catch-all pattern gives
// any other command exit status 1 with an error message.
const std::vector<tarvolo::test::FakeAdbRule> PHONE = {
    {"devices", 0, "List of devices attached\nPHONE1\tdevice\n"},
    {"-s * shell appops get *", 0, "Uid mode: MOCK_LOCATION: ignore"},
    {"-s * shell appops set *", 0},
    {"-s * shell cmd location providers *", 0},
    {"*", 1, "", "error: unexpected command"},
};

// Stamps each position write as it appears in the fake's command log.
class WriteWatcher {
 public:
  // The polling thread is started in the body, after log_, done_ and stamps_ have been
  // initialised, so run() never sees an unconstructed member.
  explicit WriteWatcher(std::filesystem::path log) : log_(std::move(log)) {
    thread_ = std::thread([this] { run(); });
  }
  ~WriteWatcher() { stop(); }
  // Safe to call more than once: after the first join the thread is no longer joinable. The
  // destructor calls it again. stamps_ is filled by the polling thread without a lock, so read
  // writes() and longest_gap_ms() only after stop() has returned.
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The result is the largest difference between consecutive stamps, or 0 with fewer than two
  // writes. For example, stamps at 0, 100 and 350 ms give 250.
  [[nodiscard]] double longest_gap_ms() const {
    double gap = 0;
    for (std::size_t i = 1; i < stamps_.size(); ++i)
      gap = std::max(gap, duration<double, std::milli>(stamps_[i] - stamps_[i - 1]).count());
    return gap;
  }
  [[nodiscard]] std::size_t writes() const { return stamps_.size(); }

 private:
  // Each pass reopens the log, skips the bytes already consumed and appends the rest to `partial`.
  // Only lines ending in a newline are examined; a half-written last line waits in `partial` for
  // the next pass. Every write found in one pass gets that pass's single timestamp, so the gaps
  // are only as fine as the polling.
  void run() {
    std::streamoff offset = 0;
    std::string partial;
    while (!done_) {
      std::ifstream in(log_, std::ios::binary);
      in.seekg(offset);
      std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      offset += static_cast<std::streamoff>(chunk.size());
      partial += chunk;
      const auto now = steady_clock::now();
      for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
        if (partial.substr(0, nl).find("set-test-provider-location") != std::string::npos)
          stamps_.push_back(now);
        partial.erase(0, nl + 1);
      }
      // This 1 ms pause between passes sets the timing resolution of the stamps.
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  std::filesystem::path log_;
  std::atomic<bool> done_{false};
  std::vector<steady_clock::time_point> stamps_;
  std::thread thread_;
};

// The shell flag picks between the two Android write modes. The phone attached here is the PHONE1
// serial that the fake's `devices` answer lists.
std::unique_ptr<LocationSimulator> android_phone(bool shell) {
  tarvolo::SimulatorDeps deps;
  deps.device_services = std::make_shared<tarvolo::test::FakeDeviceServices>();
  deps.location_services = std::make_shared<tarvolo::test::FakeLocationServices>();
  deps.android_shell = shell;
  auto sim = std::make_unique<LocationSimulator>(deps);
  sim->session().attach("PHONE1",
                        tarvolo::DeviceInfo{"PHONE1", "Pixel", "Pixel 7", "Android 14", true,
                                            tarvolo::DevicePlatform::android, "USB"});
  return sim;
}

// The untimed first write takes the one-time setup out of the figures. Each timed write shifts
// latitude by 1e-5 so no two writes are identical, with 50 ms between them. With 200 sorted times
// the median taken is index 100.
double median_write_ms(bool shell, int writes) {
  auto sim = android_phone(shell);
  (void)sim->android_writer().write(25.033, 121.5654);  // app-ops and the provider, once
  std::vector<double> times;
  for (int i = 0; i < writes; ++i) {
    const auto t0 = steady_clock::now();
    if (!sim->android_writer().write(25.033 + i * 1e-5, 121.5654))
      std::fprintf(stderr, "write failed\n");
    times.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    std::this_thread::sleep_for(milliseconds(50));
  }
  (void)sim->android_writer().clear();
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Figures for one mode over one run: adb processes started, position writes seen in the log, and
// the longest gap in milliseconds.
struct RunFigures {
  std::size_t processes = 0, writes = 0;
  double longest_gap_ms = 0;
};

// clear_calls() resets the fake's record, so processes() counts only this body. The watcher is
// started before the body and stopped before its figures are read.
template <typename Body>
RunFigures measure(tarvolo::test::FakeAdb& adb, Body body) {
  adb.clear_calls();
  WriteWatcher watcher(adb.dir() / "adb-calls.log");
  body();
  watcher.stop();
  return {adb.processes().size(), watcher.writes(), watcher.longest_gap_ms()};
}

// The ratio is 0 when shell mode started no processes, which avoids dividing by zero. For example,
// 1200 one-shot processes against 2 shell processes prints 600.0x.
void report(const char* what, const RunFigures& one_shot, const RunFigures& shell, double seconds) {
  std::printf(
      "%s, %.0f s: processes %zu -> %zu (%.1fx fewer), writes %zu -> %zu, longest gap %.0f -> %.0f "
      "ms\n",
      what, seconds, one_shot.processes, shell.processes,
      shell.processes
          ? static_cast<double>(one_shot.processes) / static_cast<double>(shell.processes)
          : 0.0,
      one_shot.writes, shell.writes, one_shot.longest_gap_ms, shell.longest_gap_ms);
}

}  // namespace

// A non-numeric argument makes std::stod throw.
int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 60.0;
  // Truncated to whole milliseconds, so 2.5 s gives 2500 ms.
  const auto run_for = duration_cast<milliseconds>(duration<double>(seconds));
  tarvolo::test::TempDir data;
  // Points the data home at the temporary directory for the whole run.
  tarvolo::test::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
  tarvolo::test::FakeAdb adb;
  adb.set_scenario(PHONE);

  const double one_shot_ms = median_write_ms(false, 200);
  const double shell_ms = median_write_ms(true, 200);
  std::printf("android write, median of 200: one-shot %.2f ms, shell %.2f ms (%.1fx lower)\n",
              one_shot_ms, shell_ms, one_shot_ms / shell_ms);

  // A straight walk long enough not to end: 1.4 m/s for the whole run.
  std::vector<LocationSimulator::RoutePoint> route = {{25.033, 121.5654}, {25.133, 121.5654}};
  RunFigures walk[2];
  // 0.1 degree of latitude is about 11.1 km, which takes over two hours at 1.4 m/s. Indexing by
  // the bool puts one-shot in slot 0 and shell in slot 1, the order report() expects.
  for (bool shell : {false, true}) {
    auto sim = android_phone(shell);
    walk[shell] = measure(adb, [&] {
      if (!sim->start_walk(route, 1.4)) std::fprintf(stderr, "walk did not start\n");
      std::this_thread::sleep_for(run_for);
      sim->stop_walk();
      (void)sim->stop_simulation();
    });
  }
  report("android walk", walk[0], walk[1], seconds);

  RunFigures joystick[2];
  for (bool shell : {false, true}) {
    auto sim = android_phone(shell);
    joystick[shell] = measure(adb, [&] {
      if (!sim->start_joystick()) std::fprintf(stderr, "joystick did not start\n");
      sim->update_joystick(45, 1.4);
      std::this_thread::sleep_for(run_for);
      sim->stop_joystick();
      (void)sim->stop_simulation();
    });
  }
  report("android joystick", joystick[0], joystick[1], seconds);
  return 0;
}
