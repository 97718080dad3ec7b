// LocationSimulator: the joystick, which steers the position live from a
// compass direction and a speed, one write per tick.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "common/console.h"
#include "engine/device_manager.h"

namespace tarvolo {
namespace {

constexpr const char* JOYSTICK_LABEL = "搖桿";

// x modulo m with the sign of m, always in [0, m).
double floor_mod(double x, double m) {
  double r = std::fmod(x, m);
  if (r < 0) r += m;
  if (r >= m) r -= m;  // a tiny negative x rounds up to m itself
  return r;
}

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

}  // namespace

std::pair<double, double> LocationSimulator::_joystick_next_position(double lat, double lng,
                                                                     double direction, double speed,
                                                                     double seconds) {
  const double distance = speed * seconds;
  const double base_lat = std::clamp(lat, -JOYSTICK_LAT_LIMIT, JOYSTICK_LAT_LIMIT);
  const double lng_scale = std::max(std::fabs(std::cos(radians(base_lat))), JOYSTICK_MIN_LNG_SCALE);
  double next_lat = base_lat + distance * std::cos(radians(direction)) / JOYSTICK_METERS_PER_DEGREE;
  // Near a pole a step could pass ±90°, a position no device accepts.
  next_lat = std::clamp(next_lat, -JOYSTICK_LAT_LIMIT, JOYSTICK_LAT_LIMIT);
  const double moved_lng =
      lng + distance * std::sin(radians(direction)) / (JOYSTICK_METERS_PER_DEGREE * lng_scale);
  return {next_lat, floor_mod(moved_lng + 180.0, 360.0) - 180.0};
}

bool LocationSimulator::start_joystick() {
  if (!verify_connection()) {
    session_.set_connection_error(std::string("裝置已離線，請重新連接後再啟動搖桿。"));
    return false;
  }
  stop_ruvo();
  stop_walk();
  stop_joystick();

  _joystick_stop_event.clear();
  {
    std::lock_guard lock(_joystick_state_lock);
    _joystick_speed = 0.0;
  }
  _is_simulating = true;
  const auto current = session_.device();
  const bool android = current && current->platform == DevicePlatform::android;
  const std::uint64_t generation = ++_joystick_generation;
  _joystick_thread = workers_.start(
      "joystick", [this, android, generation] { _run_joystick(android, generation); });
  console_line("  🕹️  搖桿模式啟動");
  return true;
}

void LocationSimulator::update_joystick(double direction, double speed) {
  if (!std::isfinite(direction) || !std::isfinite(speed))
    throw std::invalid_argument("搖桿方向與速度必須是有限數值。");
  if (speed < 0.0 || speed > JOYSTICK_MAX_SPEED_MPS)
    throw std::invalid_argument("搖桿速度必須介於 0 到 30 m/s。");
  std::lock_guard lock(_joystick_state_lock);
  _joystick_direction = floor_mod(direction, 360.0);
  _joystick_speed = speed;
}

void LocationSimulator::stop_joystick() {
  Worker worker = _joystick_thread.load();
  if (worker.is_alive()) {
    ++_joystick_generation;
    _joystick_stop_event.set();
    // Returns at once when the worker itself asks; a worker still busy in a
    // write past the wait ends on its own after that write.
    worker.join(deps_.joystick_stop_wait);
    if (_joystick_thread.load().same_as(worker)) _joystick_thread = Worker();
  }
  std::lock_guard lock(_joystick_state_lock);
  _joystick_speed = 0.0;
}

void LocationSimulator::_run_joystick(bool android, std::uint64_t generation) {
  const auto my_run = [this, generation] { return _joystick_generation.load() == generation; };
  // Ends this run with a reason the endpoints can show.
  const auto give_up = [this, &my_run](const std::string& reason) {
    session_.set_connection_error(reason);
    console_line("  ❌ " + reason);
    if (my_run()) _joystick_stop_event.set();
  };
  const double tick_s = deps_.joystick_tick.count();
  int failures = 0;
  try {
    while (!_joystick_stop_event.wait(deps_.joystick_tick) && my_run()) {
      double direction = 0.0;
      double speed = 0.0;
      {
        std::lock_guard lock(_joystick_state_lock);
        direction = _joystick_direction;
        speed = _joystick_speed;
      }
      if (speed <= 0.0) continue;

      const double lat = _current_lat.load();
      const double lng = _current_lng.load();
      const auto [next_lat, next_lng] = _joystick_next_position(lat, lng, direction, speed, tick_s);
      const bool written =
          android ? android_.write(next_lat, next_lng) : ios_.quick_write(next_lat, next_lng);
      if (!my_run()) return;  // stopped or replaced while the write was in flight

      if (!written) {
        if (++failures < JOYSTICK_MAX_WRITE_FAILURES) continue;
        give_up("搖桿定位連續寫入失敗，請確認裝置連線與 Developer Mode。");
        return;
      }
      failures = 0;
      // A teleport that landed during the write wins; the next tick moves on from it.
      if (_current_lat.load() != lat || _current_lng.load() != lng) continue;
      _current_lat = next_lat;
      _current_lng = next_lng;
      _current_label = std::string(JOYSTICK_LABEL);
      _notify_location();
    }
  } catch (const std::exception& e) {
    give_up(std::string("搖桿執行失敗：") + e.what());
  } catch (...) {
    give_up("搖桿執行失敗：unknown error");
  }
}

}  // namespace tarvolo
