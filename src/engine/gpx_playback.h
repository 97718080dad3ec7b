#pragma once
// GPX playback: an iPhone walk handed to the command-line tool as one dense
// GPX track. It writes the file, starts the player, keeps it going with a
// watchdog and moves the shown position along with a tracker; the walk runner
// holds the walk's stop, pause and leg.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/worker.h"
#include "engine/device_tool.h"
#include "engine/walk_runner.h"

namespace tarvolo {

// What the player needs from the simulator and the iPhone writer.
struct GpxHooks {
  std::function<std::optional<std::string>()> udid;
  std::function<int()> tool_format;  // the tool's working format; -1: none answered
  std::function<DeviceToolConfig()> tool_config;
  std::function<void(std::shared_ptr<ChildProcess>)> adopt_player;  // null: forget it
  std::function<void()> kill_player;
  std::function<bool()> player_alive;
  std::function<void(double lat, double lng)> move;  // the shown position
};

// The player's first check, the watchdog's look, its wait after a restart,
// and one second of the tracker; tests shorten them.
struct GpxTimings {
  std::chrono::duration<double> start_check{1.5};
  std::chrono::duration<double> watchdog_interval{3.0};
  std::chrono::duration<double> restart_wait{1.0};
  std::chrono::duration<double> tracker_second{1.0};
};

class GpxPlayback final : public WalkPlayback {
 public:
  static constexpr int WATCHDOG_RESTART_LIMIT = 5;
  static constexpr int LOOP_PASSES = 100;

  // `dir` holds the generated file.
  GpxPlayback(WalkRunner& runner, GpxHooks hooks, GpxTimings timings, std::filesystem::path dir);
  ~GpxPlayback() override;  // ends the watchdog and the tracker
  GpxPlayback(const GpxPlayback&) = delete;
  GpxPlayback& operator=(const GpxPlayback&) = delete;

  [[nodiscard]] bool active() const override { return active_.load(); }
  void end() override;
  void forget() override { active_ = false; }
  // False when the player did not start or ended at once.
  [[nodiscard]] bool try_start(const std::vector<RoutePoint>& points, double speed,
                               bool loop) override;

  // One point a second along the route (a hundred passes when looping), with
  // altitude and time; written to the directory's current_walk.gpx.
  std::filesystem::path generate(const std::vector<RoutePoint>& points, double speed, bool loop);
  [[nodiscard]] std::vector<std::string> play_command(const std::filesystem::path& gpx,
                                                      int index) const;

 private:
  void start_watchdog(const std::filesystem::path& gpx, int index);
  void start_tracker(std::vector<RoutePoint> points, double speed);

  WalkRunner& runner_;
  GpxHooks hooks_;
  GpxTimings timings_;
  std::filesystem::path dir_;
  WalkJitter jitter_;
  std::atomic<bool> active_{false};
  // Guards starting a player against leaving playback; the generation is
  // bumped whenever playback starts or ends, so an old watchdog knows it is done.
  std::mutex mutex_;
  std::uint64_t generation_ = 0;  // guarded by mutex_
  WorkerGroup workers_;           // last: its threads use everything above
};

}  // namespace tarvolo
