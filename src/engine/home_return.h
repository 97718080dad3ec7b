#pragma once
// The home-return worker: one thread that teleports the phone in turn to the
// user's real position and to a point that a picker chooses, at a fixed
// interval, until it is stopped. The simulator owns one and forwards to it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/event.h"
#include "common/time_format.h"
#include "common/worker.h"

namespace tarvolo {

// Returns a target [latitude, longitude, label]; throws with the reason when
// it has none.
using RuvoPicker = std::function<nlohmann::ordered_json()>;

struct RuvoTarget {
  double lat = 0, lng = 0;
  std::string label;
};

// What the worker does to the simulator.
struct HomeReturnHooks {
  std::function<bool(double lat, double lng, const std::string& label)> teleport;
  std::function<void()> stop_movement;                     // ends a walk and the joystick
  std::function<void(const std::string& message)> refuse;  // records why a start failed
};

// Time as the worker sees it; tests step it instead of sleeping.
struct HomeReturnClock {
  std::function<SystemTime()> now;  // unset: the system clock
  // Waits `interval` unless `stop` is set first; true when stopped. Unset: stop.wait.
  std::function<bool(const Event& stop, std::chrono::duration<double> interval)> wait;
  std::chrono::duration<double> stop_join_timeout{15.0};
};

class HomeReturn {
 public:
  static constexpr std::size_t HISTORY_MAX = 20;
  static constexpr std::size_t STATUS_HISTORY = 10;
  static constexpr double MIN_INTERVAL_S = 5.0;
  static constexpr double STOP_JOIN_TIMEOUT_S = 15.0;
  static constexpr double DEFAULT_INTERVAL_S = 20.0;
  static constexpr std::size_t MAX_LABEL_CHARS = 160;

  explicit HomeReturn(HomeReturnHooks hooks, HomeReturnClock clock = {});
  // Stops the worker and joins it.
  ~HomeReturn();
  HomeReturn(const HomeReturn&) = delete;
  HomeReturn& operator=(const HomeReturn&) = delete;

  // `anchor` is the home point {lat, lng, label}; `interval_s` a number.
  // False, with the reason given to hooks.refuse, when it did not start.
  [[nodiscard]] bool start(RuvoPicker picker, const nlohmann::ordered_json& anchor,
                           const nlohmann::ordered_json& interval_s = DEFAULT_INTERVAL_S);
  bool pause();
  bool resume();
  // False when the worker did not end within the join time-out.
  bool stop();
  // Ends the worker for good and joins it; later starts are refused.
  void close();
  // {running, paused, interval_s, current, history}
  [[nodiscard]] nlohmann::ordered_json status() const;

  // Throws std::invalid_argument with the user-facing reason.
  [[nodiscard]] static RuvoTarget normalize_target(const nlohmann::ordered_json& target);

 private:
  struct Run;
  void run(const std::shared_ptr<Run>& run);
  bool wait_interval(const Event& stop, double seconds) const;

  HomeReturnHooks hooks_;
  HomeReturnClock clock_;
  std::mutex start_mutex_;  // one start at a time; never held by the worker
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::shared_ptr<Event> stop_event_;
  std::shared_ptr<Event> pause_event_;
  Worker worker_;
  std::optional<nlohmann::ordered_json> current_;
  std::deque<nlohmann::ordered_json> history_;
  double interval_s_ = DEFAULT_INTERVAL_S;
  std::optional<RuvoTarget> anchor_;
  bool closed_ = false;
  // Last: its threads refer to everything above.
  WorkerGroup workers_;
};

}  // namespace tarvolo
