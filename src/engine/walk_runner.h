#pragma once
// The walk runner: a walk along a route, one position after another. It owns
// the route worker, the iPhone's GPS sender, the leg in progress, pause,
// direction and speed, and counts failed writes; the simulator forwards to it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/event.h"
#include "common/worker.h"
#include "engine/shared_value.h"
#include "engine/walk_types.h"

namespace tarvolo {

class WalkRunner {
 public:
  static constexpr std::size_t NO_LEG = static_cast<std::size_t>(-1);
  static constexpr int MAX_WRITE_FAILURES = 3;

  WalkRunner(WalkHooks hooks, WalkTimings timings);
  ~WalkRunner();  // close()
  WalkRunner(const WalkRunner&) = delete;
  WalkRunner& operator=(const WalkRunner&) = delete;
  void attach_playback(WalkPlayback* playback) { playback_ = playback; }

  // A new walk of at least two points: by the player when it takes it, else stepped.
  [[nodiscard]] bool start(const std::vector<RoutePoint>& points, double speed, bool loop);
  void stop();
  void pause();
  void resume();
  [[nodiscard]] bool paused() const { return !pause_event_.is_set(); }
  [[nodiscard]] bool reversed() const { return reverse_.load(); }
  [[nodiscard]] bool active() const;
  [[nodiscard]] bool running() const { return route_.load().is_alive(); }   // the route worker
  [[nodiscard]] bool sending() const { return sender_.load().is_alive(); }  // the GPS sender
  [[nodiscard]] std::size_t route_index() const { return index_.load(); }   // where the leg starts
  [[nodiscard]] WalkStatus status() const;
  // Throws InvalidValue outside the speed limits and WalkStateError when the
  // old threads do not end; false when no walk is going.
  bool update_speed(double speed);
  bool toggle_reverse();
  [[nodiscard]] WalkState snapshot() const;
  void restart_from(const WalkState& snapshot);
  // A teleport: the walk is asked to stop now; `forget_later` joins and forgets
  // its threads on a worker once the teleport has reached the phone.
  struct Stopping {
    Worker route, sender;
  };
  [[nodiscard]] Stopping ask_to_stop();
  void forget_later(const Stopping& stopping);
  void signal_stop();  // every wait ends; used before shut-down
  void close();        // stops and joins every thread for good

  // Walks one leg now, on the calling thread (a seam for the step arithmetic).
  void walk_segment(RoutePoint from, RoutePoint to, double speed, bool android = false);
  // The route point nearest (lat, lng); 0 for an empty route.
  [[nodiscard]] static std::size_t nearest_index(const std::vector<RoutePoint>& points, double lat,
                                                 double lng);

  // For the player: the walk's stop and pause, and the leg it shows.
  [[nodiscard]] bool stop_requested() const { return stop_event_.is_set(); }
  // True when the walk was asked to stop (or `stop` requested) within `timeout`.
  bool wait_stop(std::chrono::duration<double> timeout, const std::stop_token& stop) const;
  // Holds while paused; false when the walk stopped meanwhile.
  bool hold_while_paused(const std::stop_token& stop) const;
  void show_leg(std::size_t index);
  void adopt_route_worker(Worker worker) { route_ = std::move(worker); }
  [[nodiscard]] const WalkTimings& timings() const { return timings_; }

 private:
  struct LegEnd {
    bool stopped = false, reversed = false, moved = false;
    RoutePoint at{};  // the last position given on the leg (its start when none was)
  };
  void start_stepped(std::vector<RoutePoint> points, double speed, bool loop);
  void run_route(const std::vector<RoutePoint>& points, double speed, bool loop, bool android);
  LegEnd leg(RoutePoint from, RoutePoint to, double speed, bool android, bool leg_reverse,
             bool skip_start);
  void start_sender();
  void start_sender_persistent();
  void start_sender_subprocess();
  void restart_stepped(double speed);
  void resume_leg_here(std::size_t route_size);
  void clear_leg();
  int note_write_failure(const std::string& error);
  void note_write_success();
  void give_up(const std::string& reason);

  WalkHooks hooks_;
  WalkTimings timings_;
  WalkPlayback* playback_ = nullptr;
  WalkJitter jitter_;
  SharedValue<Worker> route_, sender_;
  Event stop_event_;
  Event pause_event_;  // set: running, clear: paused
  std::atomic<bool> reverse_{false};
  // The leg in progress runs from route point `index_` towards `leg_target_`
  // in the direction `leg_reverse_`; NO_LEG while the walk stands on a point.
  std::atomic<std::size_t> index_{0}, leg_target_{NO_LEG};
  std::atomic<bool> leg_reverse_{false};
  // Where a restarted route worker picks the leg up: the last position given.
  SharedValue<std::optional<RoutePoint>> resume_from_;
  std::atomic<int> write_failures_{0};
  SharedValue<std::string> write_error_, stop_reason_;
  SharedValue<std::vector<RoutePoint>> points_;
  std::atomic<double> speed_{DEFAULT_WALK_SPEED_MPS};
  std::atomic<bool> loop_{false};
  mutable std::recursive_mutex control_lock_;
  WorkerGroup workers_;  // last: its threads use everything above
};

}  // namespace tarvolo
