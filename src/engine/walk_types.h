#pragma once
// What the walk runner and the GPX player share: route points, the hooks into
// the simulator, cadences, status and the walk as it can be picked up again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/walk_limits.h"

namespace tarvolo {

// A walk that cannot be reconfigured because its old threads did not end.
class WalkStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RoutePoint {
  double lat = 0, lng = 0;
};

// What a walk does to the simulator and the phone.
struct WalkHooks {
  std::function<std::pair<double, double>()> position;
  std::function<void(double lat, double lng)> move;  // records the position, tells the listeners
  std::function<bool()> android;                     // the phone is an Android phone
  std::function<bool(double lat, double lng)> write_android;
  std::function<bool()> ios_link_connected;  // the iPhone's open location link
  std::function<bool(double lat, double lng)> ios_link_write;
  std::function<std::string()> ios_link_error;
  std::function<std::optional<std::string>()> udid;
  std::function<int()> tool_format;  // the command-line tool's format; -1: none answered
  std::function<void(bool)> set_simulating;
  std::function<void()> after_stop;  // the walk's threads ended: the keep-alive may take over
};

// Cadences of a walk; tests shorten them.
struct WalkTimings {
  std::chrono::duration<double> step_ios{0.3}, step_android{0.5}, min_wait{0.1};
  std::chrono::duration<double> pause_poll{0.3}, backwards_poll{0.5};
  std::chrono::duration<double> send_interval{0.3}, subprocess_interval{1.0};
  std::chrono::duration<double> join{5.0}, cleanup_wait{3.0};
};

// Uniform jitter in [low, high] from a cheap generator seeded at random.
class WalkJitter {
 public:
  WalkJitter();
  double operator()(double low, double high);

 private:
  std::mutex mutex_;
  std::uint64_t state_ = 0;
};

// A player that walks the route instead of the route worker (GPX playback).
class WalkPlayback {
 public:
  virtual ~WalkPlayback() = default;
  [[nodiscard]] virtual bool active() const = 0;
  virtual void end() = 0;     // no player goes on; the watchdog gives up
  virtual void forget() = 0;  // playback counts as over; the player is left alone
  [[nodiscard]] virtual bool try_start(const std::vector<RoutePoint>& points, double speed,
                                       bool loop) = 0;
};

struct WalkStatus {
  bool is_walking = false, is_paused = false, is_reversed = false;
  double speed = 0, current_lat = 0, current_lng = 0;
  int write_failures = 0;   // failed position writes in a row
  std::string write_error;  // why the last of them failed; empty after a good write
  std::string stop_reason;  // why the walk stopped by itself; empty when it did not
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// A walk as it can be picked up again later.
struct WalkState {
  bool running = false, paused = false;
  std::vector<RoutePoint> points;
  double speed = DEFAULT_WALK_SPEED_MPS;
  bool loop = false, reverse = false;
};

}  // namespace tarvolo
