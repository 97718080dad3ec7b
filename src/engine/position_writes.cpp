// LocationSimulator: writing a position, teleport and stop.

#include <cstdio>

#include "common/console.h"
#include "common/text.h"
#include "engine/device_manager.h"

namespace tarvolo {
namespace {

// Formats the value with exactly the given number of digits after the point, so fixed(25.033, 6)
// gives "25.033000"; snprintf truncates rather than overrunning the 64-byte buffer.
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

}  // namespace

bool LocationSimulator::teleport(double lat, double lng, const std::string& label) {
  try {
    _current_lat = lat;
    _current_lng = lng;
    // This teleport's own label: another teleport may change the shared one meanwhile.
    const std::string own_label = trim(label);
    _current_label = own_label;
    _stop_monitor();

    // Ask a running walk to stop without waiting for it.
    const WalkRunner::Stopping stopping = walk_.ask_to_stop();

    const auto current = session_.device();
    const auto udid = session_.udid();
    // Only an iPhone with a known device and udid, whose link is available but not yet open, gets
    // a connect attempt here. Its result is ignored because the write below reports success or
    // failure for the whole teleport.
    const bool android = current && current->platform == DevicePlatform::android;
    if (!android && current && udid && ios_.link().available() && !ios_.link().connected())
      (void)ios_.link().connect(*udid, current->ios_version);

    bool ok;
    if (android) {
      std::lock_guard lock(gps_lock_);
      ok = android_.write(lat, lng);
    } else {
      ok = ios_.write(lat, lng);  // under the writer's own lock
    }
    // Only a successful write marks the phone as simulating, records history with the label
    // captured above, notifies the listener and, for an iPhone, starts the keep-alive that resends
    // the stored position.
    if (ok) {
      _is_simulating = true;
      if (auto record = _history_recorder.load()) record(lat, lng, own_label);
      _notify_location();
      if (!android) _start_keepalive();
      console_line("📍 已傳送到: " + fixed(lat, 6) + ", " + fixed(lng, 6));
      // The stop token taken before the write is handed back only on success; a failed teleport
      // never passes it to forget_later.
      walk_.forget_later(stopping);
    }
    return ok;
  } catch (const std::exception& e) {
    console_line(std::string("❌ 傳送失敗: ") + e.what());
    return false;
  }
}

bool LocationSimulator::stop_simulation() {
  try {
    // Read before the stop calls below, since those can change the flag. Only a phone that was
    // simulating needs its virtual position cleared.
    const bool was_simulating = _is_simulating.load();
    cancel_native_location_window();
    stop_ruvo();
    _stop_monitor();
    ios_.kill_process();
    stop_walk();
    stop_joystick();
    // On a failed clear the flag is still dropped, which turns the keep-alive's condition false.
    // The caller gets false, and the reason stays in the session's connection error.
    if (was_simulating && !_clear_virtual_location_service()) {
      _is_simulating = false;
      return false;
    }
    _is_simulating = false;
    console_line("⏹️  已停止模擬");
    return true;
  } catch (const std::exception& e) {
    session_.set_connection_error(std::string("停止虛擬定位失敗：") + e.what());
    console_line(session_.connection_error());
    return false;
  }
}

bool LocationSimulator::_clear_virtual_location_service() {
  // The keep-alive and any child process are stopped first, so neither can write a position again
  // after the clear.
  _stop_monitor();
  ios_.kill_process();
  if (!session_.udid() || !session_.device()) {
    session_.set_connection_error(std::string("裝置已離線，無法關閉虛擬定位服務。"));
    return false;
  }
  // The Android writer is cast so that both branches of the conditional share the type
  // PositionWriter&.
  PositionWriter& writer = session_.is_android() ? static_cast<PositionWriter&>(android_) : ios_;
  const ClearResult cleared = writer.clear();
  if (!cleared.ok()) session_.set_connection_error(cleared.error);
  return cleared.ok();
}

}  // namespace tarvolo
