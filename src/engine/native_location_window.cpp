// LocationSimulator: the native-location window, a few seconds of the phone's
// own GPS after which the simulation comes back as it was.

#include <chrono>
#include <cmath>

#include "common/console.h"
#include "engine/device_manager.h"

namespace tarvolo {
namespace {

// Steady-clock seconds, so deadlines are not moved by changes to the wall clock.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Remaining seconds are counted in window units and rounded up: 2.3 units left shows 3, and the
// epsilon keeps an exact 2.0 from showing 3 through float error.
nlohmann::ordered_json LocationSimulator::native_location_window_status() {
  std::lock_guard lock(_native_pause_lock);
  const double left =
      _native_pause_deadline > 0 ? _native_pause_deadline - monotonic_seconds() : 0.0;
  const double unit = deps_.native_window_second.count();
  return {
      {"active", _native_pause_snapshot.has_value() && !_native_pause_restore_failed},
      {"remaining_seconds", left > 0 ? static_cast<long long>(std::ceil(left / unit - 1e-9)) : 0},
      {"restore_failed", _native_pause_restore_failed},
      {"error", _native_pause_error}};
}

void LocationSimulator::_finish_native_location_window_locked() {
  _native_pause_deadline = 0.0;
  _native_pause_restore_failed = false;
  _native_pause_error.clear();
  _native_pause_snapshot.reset();
  _native_pause_thread = Worker();
}

void LocationSimulator::cancel_native_location_window() {
  std::lock_guard lock(_native_pause_lock);
  ++_native_pause_generation;  // a sleeping restore sees it is stale
  _finish_native_location_window_locked();
}

// Cut to whole seconds and held to 1..60: 7.9 gives 7, 0.4 gives 1, 500 gives 60, and NaN or
// infinity gives 1; the first clamp keeps the cast in range.
nlohmann::ordered_json LocationSimulator::start_native_location_window(double seconds) {
  const long long whole = std::isfinite(seconds)
                              ? static_cast<long long>(std::trunc(std::clamp(seconds, -1e9, 1e9)))
                              : 1;
  const long long duration = std::clamp<long long>(whole, 1, 60);
  std::lock_guard lock(_native_pause_lock);
  auto answer = [this](bool success, const std::string& error) {
    nlohmann::ordered_json out{{"success", success}, {"pause", native_location_window_status()}};
    if (!error.empty()) out["error"] = error;
    return out;
  };

  if (native_location_window_status()["active"].get<bool>()) {
    auto out = answer(true, "");
    out["already_active"] = true;
    return out;
  }
  // A window whose restore failed is not opened again; this call retries the restore, finishing
  // the window on success or keeping the snapshot with a fresh error.
  if (_native_pause_restore_failed && _native_pause_snapshot) {
    const bool restored = _restore_native_location_snapshot(*_native_pause_snapshot);
    if (restored) {
      _finish_native_location_window_locked();
    } else {
      const std::string reason = session_.connection_error();
      _native_pause_error = reason.empty() ? "無法恢復虛擬定位。" : reason;
    }
    return answer(restored, "");
  }
  if (!_is_simulating.load()) return answer(false, "尚未啟用虛擬定位，無法切換原生定位。");
  if (!verify_connection()) return answer(false, "裝置已離線，請重新連接後再試。");

  NativeLocationSnapshot snapshot;
  snapshot.lat = _current_lat.load();
  snapshot.lng = _current_lng.load();
  snapshot.label = _current_label.load();
  const WalkSnapshot walk = walk_snapshot();
  snapshot.walk_running = walk.running;
  snapshot.walk_was_paused = walk.paused;
  snapshot.walk_points = walk.points;
  snapshot.walk_speed = walk.speed;
  snapshot.walk_loop = walk.loop;
  snapshot.walk_reverse = walk.reverse;
  const auto ruvo = get_ruvo_status();
  snapshot.ruvo_running = ruvo["running"].get<bool>();
  snapshot.ruvo_was_paused = ruvo["paused"].get<bool>();
  if (snapshot.ruvo_running && !snapshot.ruvo_was_paused) pause_ruvo();

  // Off before the walk stop, so that stopping the walk does not restart the keep-alive.
  _is_simulating = false;
  if (snapshot.walk_running) stop_walk();
  stop_joystick();

  // If the phone cannot get its own GPS back, the simulation is restored at once; when that
  // rollback fails too, the snapshot is kept and marked failed for the next start to retry.
  if (!_clear_virtual_location_service()) {
    const bool rolled_back = _restore_native_location_snapshot(snapshot);
    const std::string reason = session_.connection_error();
    _native_pause_error = reason.empty() ? "無法切換到原生定位。" : reason;
    _native_pause_restore_failed = !rolled_back;
    if (rolled_back)
      _native_pause_snapshot.reset();
    else
      _native_pause_snapshot = snapshot;
    return answer(false, _native_pause_error);
  }

  // The generation ties the worker to this window: a cancel or a newer window bumps it, and this
  // worker then returns without restoring.
  const long long generation = ++_native_pause_generation;
  _native_pause_snapshot = snapshot;
  const double unit = deps_.native_window_second.count();
  // With a duration of 5 and a unit of 1 s the deadline is now plus 5 s, and status counts down 5,
  // 4, 3 and so on.
  _native_pause_deadline = monotonic_seconds() + static_cast<double>(duration) * unit;
  _native_pause_restore_failed = false;
  _native_pause_error.clear();
  const auto wait = std::chrono::duration<double>(static_cast<double>(duration) * unit);
  _native_pause_thread =
      workers_.start("native-location-window", [this, generation, wait](std::stop_token stop) {
        // The wait on never_ runs the whole window unless the group's stop token ends it, in which
        // case nothing is restored.
        if (never_.wait(wait, stop) || stop.stop_requested()) return;
        std::lock_guard restore_lock(_native_pause_lock);
        // Rechecked under the lock, since a cancel or a newer window may have arrived during the
        // wait.
        if (_native_pause_generation != generation || !_native_pause_snapshot) return;
        const NativeLocationSnapshot held = *_native_pause_snapshot;
        if (_restore_native_location_snapshot(held)) {
          // The restore may have cancelled the window itself (a lost device); only
          // a window still ours is finished here.
          if (_native_pause_generation == generation) _finish_native_location_window_locked();
          return;
        }
        // The deadline goes but the snapshot stays, so status shows restore_failed instead of
        // active and the next start retries the restore.
        _native_pause_deadline = 0.0;
        _native_pause_restore_failed = true;
        const std::string reason = session_.connection_error();
        _native_pause_error = reason.empty() ? "無法恢復虛擬定位。" : reason;
      });
  console_line("  📴 原生定位 " + std::to_string(duration) + " 秒，之後自動恢復虛擬定位");
  return answer(true, "");
}

bool LocationSimulator::_restore_native_location_snapshot(const NativeLocationSnapshot& snapshot) {
  if (!verify_connection() || !session_.device() || !session_.udid()) {
    session_.set_connection_error(std::string("裝置已離線，無法恢復虛擬定位。"));
    return false;
  }
  const auto current = session_.device();
  const auto udid = session_.udid();
  if (!current || !udid) {
    session_.set_connection_error(std::string("裝置已離線，無法恢復虛擬定位。"));
    return false;
  }
  // A walk started during the window gives way to the one being restored.
  if (is_walk_active()) {
    _is_simulating = false;
    stop_walk();
  }
  const bool android = current->platform == DevicePlatform::android;
  bool written;
  if (android) {
    written = android_.write(snapshot.lat, snapshot.lng);
  } else {
    if (ios_.link().available() && !ios_.link().connected() &&
        !ios_.link().connect(*udid, current->ios_version)) {
      session_.set_connection_error(ios_.link().last_error());
      return false;
    }
    written = ios_.write(snapshot.lat, snapshot.lng);
  }
  if (!written) {
    session_.set_connection_error(std::string("虛擬定位服務重新啟動失敗，請確認裝置設定。"));
    return false;
  }
  _current_lat = snapshot.lat;
  _current_lng = snapshot.lng;
  _current_label = snapshot.label;
  _is_simulating = true;
  _notify_location();

  // The walk is restarted with its paused flag, speed, loop and reverse only when it had at least
  // two points; otherwise an iPhone gets its keep-alive again.
  if (snapshot.walk_running && snapshot.walk_points.size() >= 2) {
    restart_walk_from({true, snapshot.walk_was_paused, snapshot.walk_points, snapshot.walk_speed,
                       snapshot.walk_loop, snapshot.walk_reverse});
  } else if (!android) {
    _start_keepalive();
  }
  // The ruvo is resumed only if this window's capture paused it.
  if (snapshot.ruvo_running && !snapshot.ruvo_was_paused) resume_ruvo();
  return true;
}

}  // namespace tarvolo
