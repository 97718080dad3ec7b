// The simulator's side of the native-location window: what is kept while the
// phone shows its own position, and how it comes back.

#include "common/console.h"
#include "engine/device_manager.h"

namespace tarvolo {

// What a capture keeps so a restore can rebuild the simulation: the position and label, the walk
// as it was, and whether the ruvo was running and already paused.
struct NativeLocationSnapshot {
  double lat = 0, lng = 0;
  std::string label;
  LocationSimulator::WalkSnapshot walk;
  bool ruvo_running = false, ruvo_was_paused = false;
};

// Binds the window to this simulator; capture takes the snapshot at once and returns a restore
// closure that owns the shared snapshot for as long as the window keeps the closure.
NativeWindowHooks LocationSimulator::native_window_hooks() {
  NativeWindowHooks hooks;
  hooks.simulating = [this] { return _is_simulating.load(); };
  hooks.verify_connection = [this] { return verify_connection(); };
  hooks.capture = [this]() -> NativeWindowHooks::Restore {
    auto snapshot = _take_native_location_snapshot();
    return [this, snapshot] { return _restore_native_location_snapshot(*snapshot); };
  };
  hooks.clear = [this] { return _clear_virtual_location_service(); };
  hooks.connection_error = [this] { return session_.connection_error(); };
  return hooks;
}

NativeWindowStart LocationSimulator::start_native_location_window(double seconds) {
  return native_window_.start(seconds);
}

std::shared_ptr<const NativeLocationSnapshot> LocationSimulator::_take_native_location_snapshot() {
  auto snapshot = std::make_shared<NativeLocationSnapshot>();
  snapshot->lat = _current_lat.load();
  snapshot->lng = _current_lng.load();
  snapshot->label = _current_label.load();
  snapshot->walk = walk_snapshot();
  const auto ruvo = get_ruvo_status();
  snapshot->ruvo_running = ruvo["running"].get<bool>();
  snapshot->ruvo_was_paused = ruvo["paused"].get<bool>();
  // Only a running, unpaused ruvo is paused here, and only that case is resumed on restore; a ruvo
  // the user had paused stays paused.
  if (snapshot->ruvo_running && !snapshot->ruvo_was_paused) pause_ruvo();

  // Off before the walk stop, so that stopping the walk does not restart the keep-alive.
  _is_simulating = false;
  if (snapshot->walk.running) stop_walk();
  stop_joystick();
  return snapshot;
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
    // On an iPhone an available but closed link is opened first, and its error becomes the
    // session's error if that fails; with no link available, the write goes to the tool formats.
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
  // The simulator's position and flags change only after the phone accepted the write, so a failed
  // restore leaves them as the capture left them.
  _current_lat = snapshot.lat;
  _current_lng = snapshot.lng;
  _current_label = snapshot.label;
  _is_simulating = true;
  _notify_location();

  // A walk is restarted only when it had at least two points; otherwise an iPhone gets its
  // keep-alive back to hold the position, and Android gets neither.
  if (snapshot.walk.running && snapshot.walk.points.size() >= 2) {
    restart_walk_from(snapshot.walk);
  } else if (!android) {
    _start_keepalive();
  }
  if (snapshot.ruvo_running && !snapshot.ruvo_was_paused) resume_ruvo();
  return true;
}

}  // namespace tarvolo
