// LocationSimulator: pausing, resuming, speed, direction, stop and status of a walk.

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "common/console.h"
#include "engine/device_manager.h"
#include "engine/engine_error.h"

namespace tarvolo {

// The keys match the field names one for one.
nlohmann::ordered_json LocationSimulator::WalkStatus::to_json() const {
  return {{"is_walking", is_walking},         {"is_paused", is_paused},
          {"is_reversed", is_reversed},       {"speed", speed},
          {"current_lat", current_lat},       {"current_lng", current_lng},
          {"write_failures", write_failures}, {"write_error", write_error},
          {"stop_reason", stop_reason}};
}

void LocationSimulator::stop_walk() {
  // Serialised with status reads and speed changes through _walk_control_lock. Each join waits at
  // most deps_.walk_join, and the stored handle is then replaced with an empty Worker.
  std::lock_guard lock(_walk_control_lock);
  const Worker route = _walk_thread.load();
  const Worker sender = _walk_gps_thread.load();
  const bool playback = _walk_gpx_active.load();
  if (route.is_alive() || sender.is_alive() || playback) {
    // Stop first: a paused worker woken by the pause event must see it.
    _walk_stop_event.set();
    _walk_pause_event.set();
  }
  if (route.is_alive()) {
    route.join(deps_.walk_join);
    _walk_thread = Worker();
  }
  if (sender.is_alive()) {
    sender.join(deps_.walk_join);
    _walk_gps_thread = Worker();
    console_line("  📡 散步 GPS 發送線程已停止");
  }
  if (playback) _end_gpx_playback();
  // An iPhone that was simulating gets the keep-alive back, so it keeps holding the last walked
  // position.
  const auto current = session_.device();
  if (_is_simulating.load() && current && current->platform == DevicePlatform::ios)
    _start_keepalive();
}

void LocationSimulator::pause_walk() {
  // A set pause event means running and a cleared one means paused. Resume sets it, and stop also
  // sets it so that a waiting worker wakes.
  _walk_pause_event.clear();
  console_line("  ⏸️  行走已暫停");
  // The player cannot pause: hold the phone with a paused stepped walk instead.
  if (_walk_gpx_active.load()) {
    std::lock_guard lock(_walk_control_lock);
    // Checked again under the lock, because playback may have ended between the first check and
    // taking the lock.
    if (!_walk_gpx_active.load()) return;
    try {
      // The pause event was cleared above, so the stepped walk that replaces the player starts
      // paused.
      _restart_step_walk(_walk_active_speed.load());
    } catch (const WalkStateError& e) {
      console_line(std::string("  ⚠️  ") + e.what());
    }
  }
}

void LocationSimulator::resume_walk() {
  _walk_pause_event.set();
  console_line("  ▶️  行走已繼續");
}

bool LocationSimulator::is_walk_active() {
  return _walk_gpx_active.load() || _walk_thread.load().is_alive();
}

LocationSimulator::WalkStatus LocationSimulator::get_walk_status() {
  std::lock_guard lock(_walk_control_lock);
  return {is_walk_active(),
          is_walk_paused(),
          is_walk_reversed(),
          _walk_active_speed.load(),
          _current_lat.load(),
          _current_lng.load(),
          _walk_write_failures.load(),
          _walk_write_error.load(),
          _walk_stop_reason.load()};
}

std::size_t LocationSimulator::_find_nearest_route_index() {
  // Uses squared degree differences, not metres, which is enough to rank points. An empty route
  // returns 0.
  const auto points = _walk_active_points.load();
  const double lat = _current_lat.load();
  const double lng = _current_lng.load();
  std::size_t best = 0;
  double best_d = INFINITY;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double d = (points[i].lat - lat) * (points[i].lat - lat) +
                     (points[i].lng - lng) * (points[i].lng - lng);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

// Stops the walk's threads (and playback) and goes on as a stepped walk from
// where the phone is, on the leg it was on, keeping the pause state.
void LocationSimulator::_restart_step_walk(double speed) {
  std::lock_guard lock(_walk_control_lock);
  const auto points = _walk_active_points.load();
  // Read before the events are set below, since setting the pause event would make the walk look
  // unpaused.
  const bool paused = is_walk_paused();
  if (_walk_gpx_active.load()) _end_gpx_playback();
  _walk_stop_event.set();
  _walk_pause_event.set();

  const Worker route = _walk_thread.load();
  const Worker sender = _walk_gps_thread.load();
  // A worker running on the calling thread cannot join itself, so it counts as stopped. Any other
  // worker counts as alive only if the join times out.
  auto still_alive = [this](const Worker& w) {
    if (!w.is_alive() || w.is_current()) return false;
    return !w.join(deps_.walk_join);
  };
  const bool route_alive = still_alive(route);
  const bool sender_alive = still_alive(sender);
  // The pause state is restored and the stop event stays set. Threads that are still alive are
  // named, for example only the sender gives "GPS" and both give "route, GPS".
  if (route_alive || sender_alive) {
    if (paused) _walk_pause_event.clear();
    std::string threads = route_alive ? "route" : "";
    if (sender_alive) threads += threads.empty() ? "GPS" : ", GPS";
    throw WalkStateError("舊的散步程序未能停止，速度未更新；請先停止散步後重試。（仍在執行：" +
                         threads + "）");
  }
  _walk_thread = Worker();
  _walk_gps_thread = Worker();
  _resume_leg_here(points.size());
  _walk_stop_event.clear();
  if (paused)
    _walk_pause_event.clear();
  else
    _walk_pause_event.set();
  _start_step_walk(points, speed, _walk_active_loop.load());
}

void LocationSimulator::_resume_leg_here(std::size_t route_size) {
  // A leg target inside the route resumes that leg from the phone's position. For a 5-point route,
  // target 3 resumes and target 5 clears the leg.
  if (_walk_leg_target.load() < route_size)
    _walk_resume_from = RoutePoint{_current_lat.load(), _current_lng.load()};
  else
    _clear_walk_leg();
}

bool LocationSimulator::update_walk_speed(double speed) {
  // The limits are 0.3 to 30 m/s, and NaN or infinite speeds are rejected.
  if (!std::isfinite(speed) || speed < 0.3 || speed > 30.0)
    throw InvalidValue("散步速度必須介於 0.3 至 30 m/s。");
  std::lock_guard lock(_walk_control_lock);
  const auto points = _walk_active_points.load();
  if (!is_walk_active() || points.size() < 2) return false;

  const double previous_speed = _walk_active_speed.load();
  _walk_active_speed = speed;
  try {
    _restart_step_walk(speed);
  } catch (const WalkStateError&) {
    // The previous speed comes back when the restart throws, so status still shows the speed of
    // the walk that is running.
    _walk_active_speed = previous_speed;
    throw;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", speed);
  console_line(std::string("  🏃 散步速度已更新為 ") + text + " m/s");
  return true;
}

bool LocationSimulator::toggle_reverse_walk() {
  // With nothing walking, the direction stays as it is and is returned unchanged.
  const bool playback = _walk_gpx_active.load();
  if (!_walk_thread.load().is_alive() && !playback) {
    console_line("  ⚠️  目前沒在散步，無法反向");
    return _walk_reverse.load();
  }
  const bool reversed = !_walk_reverse.load();
  _walk_reverse = reversed;
  const std::string direction = reversed ? "↩️ 反向" : "▶️ 正向";
  console_line("  🔁 散步方向切換為 " + direction);
  if (playback) {
    console_line("  🎯 GPX 模式偵測到反向指令 → 切換到 step_walk 模式");
    _end_gpx_playback();
    const Worker tracker = _walk_thread.load();
    if (tracker.is_alive()) {
      _walk_stop_event.set();
      // The tracker gets up to three seconds to end before its handle is dropped.
      tracker.join(std::chrono::duration<double>(3.0));
      _walk_thread = Worker();
    }
    // The stepped walk turns on the tracker's leg, where the phone is.
    _resume_leg_here(_walk_active_points.load().size());
    // Read only for the log line below.
    const std::size_t index = _walk_current_index.load();
    _walk_stop_event.clear();
    _walk_pause_event.set();
    _start_step_walk(_walk_active_points.load(), _walk_active_speed.load(),
                     _walk_active_loop.load());
    console_line("  ✅ 從索引 " + std::to_string(index) + " 以 step_walk 模式繼續（方向：" +
                 direction + "）");
  }
  return reversed;
}

}  // namespace tarvolo
