// The simulator's joystick operations: the joystick writes through the
// connected phone's writer and moves the simulator's position.

#include "common/console.h"
#include "engine/device_manager.h"

namespace tarvolo {
namespace {

constexpr const char* JOYSTICK_LABEL = "搖桿";

}  // namespace

JoystickHooks LocationSimulator::joystick_hooks() {
  JoystickHooks hooks;
  hooks.position = [this] { return position(); };
  hooks.moved = [this](std::pair<double, double> from, std::pair<double, double> to) {
    // A teleport that landed during the write wins; the next tick moves on from it.
    if (_current_lat.load() != from.first || _current_lng.load() != from.second) return;
    _current_lat = to.first;
    _current_lng = to.second;
    _current_label = std::string(JOYSTICK_LABEL);
    _notify_location();
  };
  hooks.failed = [this](const std::string& reason) { session_.set_connection_error(reason); };
  return hooks;
}

bool LocationSimulator::start_joystick() {
  if (!verify_connection()) {
    session_.set_connection_error(std::string("裝置已離線，請重新連接後再啟動搖桿。"));
    return false;
  }
  stop_ruvo();
  stop_walk();
  stop_joystick();

  _is_simulating = true;
  const auto current = session_.device();
  if (current && current->platform == DevicePlatform::android)
    joystick_.start([this](double lat, double lng) { return android_.write(lat, lng); });
  else
    joystick_.start([this](double lat, double lng) { return ios_.quick_write(lat, lng); });
  console_line("  🕹️  搖桿模式啟動");
  return true;
}

void LocationSimulator::update_joystick(double direction, double speed) {
  joystick_.steer(direction, speed);
}

void LocationSimulator::stop_joystick() { (void)joystick_.stop(); }

}  // namespace tarvolo
