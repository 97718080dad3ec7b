// LocationSimulator: walks and GPX playback, forwarded to their components.

#include "common/geo.h"
#include "engine/device_manager.h"

namespace tarvolo {

// Each hook captures this and reads the session when it is called, so a device change during a
// walk changes the platform the hooks see.
WalkHooks LocationSimulator::walk_hooks() {
  WalkHooks hooks;
  hooks.position = [this] { return position(); };
  // Only updates the stored position and notifies the listener; writing to the phone happens
  // through write_android or ios_link_write.
  hooks.move = [this](double lat, double lng) {
    _current_lat = lat;
    _current_lng = lng;
    _notify_location();
  };
  hooks.android = [this] {
    const auto current = session_.device();
    return current && current->platform == DevicePlatform::android;
  };
  hooks.write_android = [this](double lat, double lng) { return android_.write(lat, lng); };
  hooks.ios_link_connected = [this] { return ios_.link().connected(); };
  hooks.ios_link_write = [this](double lat, double lng) {
    return ios_.link().set_location(lat, lng);
  };
  hooks.ios_link_error = [this] { return ios_.link().last_error(); };
  hooks.udid = [this] { return session_.udid(); };
  hooks.tool_format = [this] { return ios_.working_format(); };
  hooks.set_simulating = [this](bool on) { _is_simulating = on; };
  // After a walk stops, the keep-alive resumes only for an iPhone that is still simulating.
  hooks.after_stop = [this] {
    const auto current = session_.device();
    if (_is_simulating.load() && current && current->platform == DevicePlatform::ios)
      _start_keepalive();
  };
  return hooks;
}

GpxHooks LocationSimulator::gpx_hooks() {
  GpxHooks hooks;
  hooks.udid = [this] { return session_.udid(); };
  hooks.tool_format = [this] { return ios_.working_format(); };
  hooks.tool_config = [this] { return _device_tool_config(); };
  // The GPX player process is handed to ios_, so ios_.kill_process and process_alive also cover
  // it.
  hooks.adopt_player = [this](std::shared_ptr<ChildProcess> player) {
    ios_.adopt_process(std::move(player));
  };
  hooks.kill_player = [this] { ios_.kill_process(); };
  hooks.player_alive = [this] { return ios_.process_alive(); };
  hooks.move = [this](double lat, double lng) {
    _current_lat = lat;
    _current_lng = lng;
    _notify_location();
  };
  return hooks;
}

double LocationSimulator::_haversine(double lat1, double lng1, double lat2, double lng2) {
  // Distance in metres.
  return haversine_m(lat1, lng1, lat2, lng2);
}

DeviceToolConfig LocationSimulator::_device_tool_config() const {
  // An injected config provider wins; otherwise the current config is used.
  return deps_.device_tool_config ? deps_.device_tool_config() : DeviceToolConfig::current();
}

bool LocationSimulator::start_walk(const std::vector<RoutePoint>& points, double speed, bool loop) {
  // A route of fewer than two points is rejected before anything is stopped, so a bad request
  // leaves the running movement untouched. Otherwise every other mover stops first.
  if (points.size() < 2) return false;
  stop_ruvo();
  stop_joystick();
  stop_walk();
  gpx_.end();
  _stop_monitor();
  return walk_.start(points, speed, loop);
}

void LocationSimulator::stop_walk() { walk_.stop(); }

LocationSimulator::WalkSnapshot LocationSimulator::walk_snapshot() const {
  return walk_.snapshot();
}

void LocationSimulator::restart_walk_from(const WalkSnapshot& snapshot) {
  walk_.restart_from(snapshot);
}

}  // namespace tarvolo
