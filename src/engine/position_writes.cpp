// LocationSimulator: writing a position, teleport and stop.

#include <cstdio>

#include "common/console.h"
#include "engine/device_manager.h"
#include "engine/device_tool.h"
#include "common/text.h"

namespace tarvolo {
namespace {

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

constexpr auto kToolTimeout = std::chrono::seconds(10);

}  // namespace

bool LocationSimulator::_start_persistent_location(double lat, double lng) {
  if (_persistent_gps->connected() && _persistent_gps->set_location(lat, lng)) return true;
  _kill_sim_process();
  const auto udid = _udid.load();
  if (!udid) return false;

  if (const int known = _working_cmd_index.load(); known >= 0) {
    try {
      const DeviceToolRun run = run_device_tool(device_tool_set_command(known, *udid, lat, lng), kToolTimeout);
      if (run.returncode == 0) {
        console_line("✅ GPS 設定成功（格式 " + std::to_string(known + 1) + "）");
        return true;
      }
      console_line("⚠️  格式 " + std::to_string(known + 1) + " 失敗 (rc=" + std::to_string(run.returncode) +
                   "): " + run.stderr_text.substr(0, 300));
      _working_cmd_index = -1;
    } catch (const DeviceToolTimeout&) {
      console_line("✅ GPS 設定成功（格式 " + std::to_string(known + 1) + "，持續連線中）");
      return true;
    } catch (const std::exception& e) {
      console_line(std::string("⚠️  執行失敗: ") + e.what());
    }
  }

  for (int index = 0; index < DEVICE_TOOL_FORMAT_COUNT; ++index) {
    try {
      const DeviceToolRun run = run_device_tool(device_tool_set_command(index, *udid, lat, lng), kToolTimeout);
      if (run.returncode == 0) {
        _working_cmd_index = index;
        console_line("✅ GPS 設定成功（格式 " + std::to_string(index + 1) + "）");
        return true;
      }
      console_line("⚠️  格式 " + std::to_string(index + 1) + " 失敗 (rc=" + std::to_string(run.returncode) +
                   "): " + run.stderr_text.substr(0, 300));
    } catch (const DeviceToolTimeout&) {
      _working_cmd_index = index;
      console_line("✅ GPS 設定成功（格式 " + std::to_string(index + 1) + "，持續連線中）");
      return true;
    } catch (const std::exception& e) {
      console_line("⚠️  格式 " + std::to_string(index + 1) + " 執行失敗: " + e.what());
    }
  }
  console_line("❌ 所有 6 種 GPS 指令格式都失敗");
  console_line("   1. 確認 tunneld 正在執行");
  console_line("   2. 確認 iPhone 已開啟 Developer Mode");
  console_line("   3. 確認 iPhone 已信任這部電腦");
  return false;
}

bool LocationSimulator::teleport(double lat, double lng, const std::string& label) {
  try {
    _current_lat = lat;
    _current_lng = lng;
    // This teleport's own label: another teleport may change the shared one meanwhile.
    const std::string own_label = trim(label);
    _current_label = own_label;
    _stop_monitor();

    // Ask a running walk to stop without waiting for it.
    Worker walk = _walk_thread.load();
    Worker walk_gps = _walk_gps_thread.load();
    if (walk.is_alive()) {
      _walk_stop_event.set();
      _walk_pause_event.set();
    }
    if (!walk.is_alive()) walk = Worker();
    if (!walk_gps.is_alive()) walk_gps = Worker();

    const auto current = device.load();
    const auto udid = _udid.load();
    const bool android = current && current->platform == "android";
    if (!android && current && udid && _persistent_gps->available() && !_persistent_gps->connected())
      (void)_persistent_gps->connect(*udid, current->ios_version);

    bool ok;
    {
      std::lock_guard lock(_gps_lock);
      ok = android ? _android_set_location(lat, lng) : _start_persistent_location(lat, lng);
    }
    if (ok) {
      _is_simulating = true;
      if (auto record = _history_recorder.load()) record(lat, lng, own_label);
      _notify_location();
      if (!android) _start_keepalive();
      console_line("📍 已傳送到: " + fixed(lat, 6) + ", " + fixed(lng, 6));
      if (walk.valid() || walk_gps.valid()) {
        const auto wait = deps_.walk_cleanup_wait;
        workers_.start("teleport-cleanup", [this, walk, walk_gps, wait] {
          walk.join(wait);
          walk_gps.join(wait);
          // Forget the threads only if no newer walk took their place.
          if (_walk_thread.load().same_as(walk)) _walk_thread = Worker();
          if (_walk_gps_thread.load().same_as(walk_gps)) _walk_gps_thread = Worker();
        });
      }
    }
    return ok;
  } catch (const std::exception& e) {
    console_line(std::string("❌ 傳送失敗: ") + e.what());
    return false;
  }
}

bool LocationSimulator::stop_simulation() {
  try {
    const bool was_simulating = _is_simulating.load();
    cancel_native_location_window();
    stop_ruvo();
    _stop_monitor();
    _kill_sim_process();
    stop_walk();
    stop_joystick();
    if (was_simulating && !_clear_virtual_location_service()) {
      _is_simulating = false;
      return false;
    }
    _is_simulating = false;
    console_line("⏹️  已停止模擬");
    return true;
  } catch (const std::exception& e) {
    connection_error = std::string("停止虛擬定位失敗：") + e.what();
    console_line(connection_error.load());
    return false;
  }
}

bool LocationSimulator::_clear_virtual_location_service() {
  _stop_monitor();
  _kill_sim_process();
  const auto udid = _udid.load();
  const auto current = device.load();
  if (!udid || !current) {
    connection_error = std::string("裝置已離線，無法關閉虛擬定位服務。");
    return false;
  }
  if (current->platform == "android") {
    if (_android_clear_location()) return true;
    connection_error = std::string("Android 虛擬定位服務未能完整關閉，請重新連接裝置。");
    return false;
  }

  bool cleared = false;
  if (_persistent_gps->connected()) {
    cleared = _persistent_gps->clear_location();
    try {
      _persistent_gps->disconnect();
    } catch (const std::exception& e) {
      connection_error = std::string("iPhone 定位連線未能完整關閉：") + e.what();
      return false;
    }
  } else if (!DeviceToolConfig::current().packaged) {
    const int index = std::max(0, _working_cmd_index.load());
    try {
      cleared = run_device_tool(device_tool_clear_command(index, *udid), kToolTimeout).returncode == 0;
    } catch (const std::exception& e) {
      connection_error = std::string("iPhone 虛擬定位服務未能關閉：") + e.what();
      return false;
    }
  }
  if (!cleared) {
    const std::string reason = _persistent_gps->last_error();
    connection_error = reason.empty() ? std::string("iPhone 虛擬定位服務未能完整關閉。") : reason;
  }
  return cleared;
}

}  // namespace tarvolo
