// The joystick worker: one write per tick towards the steered direction.

#include "engine/joystick.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/console.h"
#include "engine/engine_error.h"

namespace tarvolo {
namespace {

// x modulo m with the sign of m, always in [0, m).
double floor_mod(double x, double m) {
  double r = std::fmod(x, m);
  if (r < 0) r += m;
  if (r >= m) r -= m;  // a tiny negative x rounds up to m itself
  return r;
}

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

}  // namespace

Joystick::Joystick(JoystickHooks hooks, JoystickTiming timing)
    : hooks_(std::move(hooks)), timing_(timing) {}

Joystick::~Joystick() { close(); }

std::pair<double, double> Joystick::next_position(double lat, double lng, double direction,
                                                  double speed, double seconds) {
  const double distance = speed * seconds;
  const double base_lat = std::clamp(lat, -LAT_LIMIT, LAT_LIMIT);
  const double lng_scale = std::max(std::fabs(std::cos(radians(base_lat))), MIN_LNG_SCALE);
  double next_lat = base_lat + distance * std::cos(radians(direction)) / METERS_PER_DEGREE;
  // Near a pole a step could pass ±90°, a position no device accepts.
  next_lat = std::clamp(next_lat, -LAT_LIMIT, LAT_LIMIT);
  const double moved_lng =
      lng + distance * std::sin(radians(direction)) / (METERS_PER_DEGREE * lng_scale);
  return {next_lat, floor_mod(moved_lng + 180.0, 360.0) - 180.0};
}

void Joystick::start(Write write) {
  std::lock_guard start_lock(start_mutex_);
  if (closed_.load()) return;
  (void)stop();
  stop_event_.clear();
  {
    std::lock_guard lock(steering_mutex_);
    steering_.speed = 0.0;
  }
  const std::uint64_t generation = ++generation_;
  worker_ = workers_.start(
      "joystick", [this, write = std::move(write), generation] { run(write, generation); });
}

void Joystick::steer(double direction, double speed) {
  if (!std::isfinite(direction) || !std::isfinite(speed))
    throw InvalidValue("搖桿方向與速度必須是有限數值。");
  if (speed < 0.0 || speed > MAX_SPEED_MPS) throw InvalidValue("搖桿速度必須介於 0 到 30 m/s。");
  std::lock_guard lock(steering_mutex_);
  steering_.direction = floor_mod(direction, 360.0);
  steering_.speed = speed;
}

Joystick::Steering Joystick::steering() const {
  std::lock_guard lock(steering_mutex_);
  return steering_;
}

bool Joystick::stop() {
  bool ended = true;
  const Worker worker = worker_.load();
  if (worker.is_alive()) {
    ++generation_;
    stop_event_.set();
    // Returns at once when the worker itself asks; a worker still busy in a
    // write past the wait ends on its own after that write.
    ended = worker.join(timing_.stop_wait);
    if (worker_.load().same_as(worker)) worker_ = Worker();
  }
  std::lock_guard lock(steering_mutex_);
  steering_.speed = 0.0;
  return ended;
}

void Joystick::close() {
  closed_ = true;
  ++generation_;
  stop_event_.set();
  workers_.stop_and_join();
}

void Joystick::run(const Write& write, std::uint64_t generation) {
  const auto my_run = [this, generation] { return generation_.load() == generation; };
  // Ends this run with a reason the endpoints can show.
  const auto give_up = [this, &my_run](const std::string& reason) {
    hooks_.failed(reason);
    console_line("  ❌ " + reason);
    if (my_run()) stop_event_.set();
  };
  const double tick_s = timing_.tick.count();
  int failures = 0;
  try {
    while (!stop_event_.wait(timing_.tick) && my_run()) {
      const Steering now = steering();
      if (now.speed <= 0.0) continue;

      const auto from = hooks_.position();
      const auto to = next_position(from.first, from.second, now.direction, now.speed, tick_s);
      const bool written = write(to.first, to.second);
      if (!my_run()) return;  // stopped or replaced while the write was in flight

      if (!written) {
        if (++failures < MAX_WRITE_FAILURES) continue;
        give_up("搖桿定位連續寫入失敗，請確認裝置連線與 Developer Mode。");
        return;
      }
      failures = 0;
      hooks_.moved(from, to);
    }
  } catch (const std::exception& e) {
    give_up(std::string("搖桿執行失敗：") + e.what());
  } catch (...) {
    give_up("搖桿執行失敗：unknown error");
  }
}

}  // namespace tarvolo
