#pragma once
// The joystick: steers the position live from a compass direction and a speed,
// one write per tick, on a worker of its own. It knows the simulator only
// through the hooks it is given.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "common/event.h"
#include "common/worker.h"
#include "engine/shared_value.h"

namespace tarvolo {

struct JoystickHooks {
  // Where the next step starts from.
  std::function<std::pair<double, double>()> position;
  // Records a step that reached the phone, unless the position is no longer
  // `from` (a teleport that landed during the write wins).
  std::function<void(std::pair<double, double> from, std::pair<double, double> to)> moved;
  // Records why the worker gave up, for the endpoints to show.
  std::function<void(const std::string& reason)> failed;
};

struct JoystickTiming {
  std::chrono::duration<double> tick{0.5};
  std::chrono::duration<double> stop_wait{3.0};  // how long a stop waits for a write in flight
};

class Joystick {
 public:
  static constexpr double TICK_S = 0.5;
  static constexpr double METERS_PER_DEGREE = 111000.0;
  static constexpr double LAT_LIMIT = 89.999999;
  static constexpr double MIN_LNG_SCALE = 0.01;
  static constexpr double MAX_SPEED_MPS = 30.0;
  static constexpr int MAX_WRITE_FAILURES = 3;

  // Writes one position to the phone; false when it did not get there.
  using Write = std::function<bool(double lat, double lng)>;

  struct Steering {
    double direction = 0.0;  // degrees in [0, 360)
    double speed = 0.0;      // m/s
  };

  explicit Joystick(JoystickHooks hooks, JoystickTiming timing = {});
  // Stops the worker and joins it.
  ~Joystick();
  Joystick(const Joystick&) = delete;
  Joystick& operator=(const Joystick&) = delete;

  // Starts a worker writing through `write`, at speed 0 in the last direction.
  // A worker still running is stopped first.
  void start(Write write);
  // Throws InvalidValue for a value that is not finite or a speed outside
  // 0..30 m/s; takes effect at the worker's next tick.
  void steer(double direction, double speed);
  // Ends the worker, waiting up to the stop wait for a write in flight (not
  // when called from the worker itself), and sets the speed to 0. False when
  // a worker was still busy after the wait; it never writes again.
  [[nodiscard]] bool stop();
  // Ends the worker for good and joins it; later starts do nothing.
  void close();
  [[nodiscard]] bool is_running() const { return worker_.load().is_alive(); }
  [[nodiscard]] Steering steering() const;
  // The worker of the last start, until the next stop or start; tests wait on it.
  [[nodiscard]] Worker worker() const { return worker_.load(); }

  // Where `seconds` at `speed` m/s towards compass `direction` lead from
  // (lat, lng); the latitude stays within the pole limit, the longitude wraps.
  [[nodiscard]] static std::pair<double, double> next_position(double lat, double lng,
                                                               double direction, double speed,
                                                               double seconds);

 private:
  void run(const Write& write, std::uint64_t generation);

  JoystickHooks hooks_;
  JoystickTiming timing_;
  std::mutex start_mutex_;  // one start or stop at a time; never held by the worker
  mutable std::mutex steering_mutex_;
  Steering steering_;  // guarded by steering_mutex_
  Event stop_event_;
  // Bumped by every start and stop: a worker whose run is over never writes
  // the position again, even when it was still busy in a write.
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> closed_{false};
  SharedValue<Worker> worker_;
  // Last: its threads refer to everything above.
  WorkerGroup workers_;
};

}  // namespace tarvolo
