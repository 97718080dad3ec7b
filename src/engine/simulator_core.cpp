// LocationSimulator: devices, connection, keep-alive and the command-line quick set.

#include <algorithm>
#include <cctype>
#include <sstream>

#include "common/console.h"
#include "common/desktop_runtime.h"
#include "common/text.h"
#include "engine/android/adb_output.h"
#include "engine/device_manager.h"
#include "engine/device_tool.h"
#include "engine/ios/imobiledevice_services.h"
#include "engine/ios/ios_device_access.h"

namespace tarvolo {
namespace {

// Lowercases every byte, then uppercases the first, so "SAMSUNG" becomes "Samsung"; an empty word
// comes back empty. The unsigned char casts keep tolower and toupper defined for bytes above 127.
std::string capitalize(std::string word) {
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

// Only services the caller left null get defaults, so either one can be supplied alone while the
// other keeps its default.
SimulatorDeps with_defaults(SimulatorDeps deps) {
  if (!deps.device_services) deps.device_services = ios::make_imobiledevice_services();
  if (!deps.location_services) deps.location_services = ios::default_location_services();
  return deps;
}

WalkTimings walk_timings(const SimulatorDeps& deps) {
  WalkTimings t;
  t.step_ios = deps.walk_step_ios;
  t.step_android = deps.walk_step_android;
  t.min_wait = deps.walk_min_wait;
  t.pause_poll = deps.walk_pause_poll;
  t.backwards_poll = deps.walk_backwards_poll;
  t.send_interval = deps.walk_send_interval;
  t.subprocess_interval = deps.walk_subprocess_interval;
  t.join = deps.walk_join;
  t.cleanup_wait = deps.walk_cleanup_wait;
  return t;
}

GpxTimings gpx_timings(const SimulatorDeps& deps) {
  return {deps.gpx_start_check, deps.gpx_watchdog_interval, deps.gpx_restart_wait,
          deps.gpx_tracker_second};
}

// An empty configured path falls back to a "gpx" folder under the user data directory. Creation
// errors go into ec and are dropped, so this never throws; a folder that could not be made only
// shows up when it is used.
std::filesystem::path gpx_dir(const SimulatorDeps& deps) {
  std::filesystem::path dir = deps.gpx_dir.empty() ? get_user_data_dir() / "gpx" : deps.gpx_dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace

// The initialisers below read deps_, which already holds the defaults from with_defaults. The
// keep-alive writes only while simulating with a udid attached, and it always resends the last
// stored coordinates.
LocationSimulator::LocationSimulator(SimulatorDeps deps)
    : deps_(with_defaults(std::move(deps))),
      ios_(session_, deps_.location_services, deps_.gps_budgets),
      android_(session_, deps_.android_shell, deps_.android_shell_timings),
      joystick_(joystick_hooks(), JoystickTiming{deps_.joystick_tick, deps_.joystick_stop_wait}),
      keep_alive_(
          KeepAliveHooks{
              [this] { return _is_simulating.load() && session_.udid().has_value(); },
              [this] { return ios_.quick_write(_current_lat.load(), _current_lng.load()); }},
          KeepAliveTiming{deps_.keepalive_interval, deps_.keepalive_stop_wait}),
      native_window_(native_window_hooks(), deps_.native_window_second),
      walk_(walk_hooks(), walk_timings(deps_)),
      gpx_(walk_, gpx_hooks(), gpx_timings(deps_), gpx_dir(deps_)) {
  // gpx_ is built from a reference to walk_, and walk_ gets its pointer back here in the body,
  // once gpx_ exists.
  walk_.attach_playback(&gpx_);
  _ruvo = _make_ruvo();
}

LocationSimulator::~LocationSimulator() {
  // Workers refer to this object: every one is asked to stop and joined before
  // it goes. A write in flight ends within its own time-out.
  native_window_.close();
  _ruvo->close();
  joystick_.close();
  keep_alive_.close();
  walk_.signal_stop();
  workers_.stop_and_join();
  // The walk's threads write through the Android shell: they end before it closes.
  walk_.close();
  android_.close_shell();
}

// Each value is loaded separately, so a concurrent teleport can mix old and new values in one
// reply.
nlohmann::ordered_json LocationSimulator::current_location() const {
  return {
      {"lat", _current_lat.load()}, {"lng", _current_lng.load()}, {"label", _current_label.load()}};
}

void LocationSimulator::set_location_callback(std::function<void(double, double)> callback) {
  // _notify_location loads the callback afresh on each call, so a replacement applies from the
  // next position onward.
  _on_location_update = std::move(callback);
}

void LocationSimulator::set_history_recorder(HistoryRecorder recorder) {
  _history_recorder = std::move(recorder);
}

void LocationSimulator::_notify_location() {
  // The callback is loaded once and called only when it is set.
  if (auto callback = _on_location_update.load())
    callback(_current_lat.load(), _current_lng.load());
}

std::vector<nlohmann::ordered_json> LocationSimulator::list_devices() {
  std::vector<nlohmann::ordered_json> records;
  try {
    for (const auto& record : ios::list_ios_devices(deps_.device_services, deps_.ios_list_budget)) {
      console_line("  📱 " + record.name + " (iOS " + record.ios_version + ", " +
                   record.connection_type + ") " + record.udid);
      records.push_back(record.to_json());
    }
  } catch (const std::exception& e) {
    // An iOS listing failure is logged and swallowed, so Android phones are still listed.
    console_line(std::string("⚠️  iOS 列舉: ") + e.what());
  }
  list_android_devices(records);

  // USB comes first, then platform names in ascending order; stable_sort keeps discovery order
  // within equal groups. For example, [WiFi ios, USB ios, USB android] becomes [USB android, USB
  // ios, WiFi ios].
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    const bool a_usb = a.value("connection_type", "") == "USB";
    const bool b_usb = b.value("connection_type", "") == "USB";
    if (a_usb != b_usb) return a_usb;
    return a.value("platform", "") < b.value("platform", "");
  });

  if (records.empty()) {
    console_line("  ⚠️  找不到任何裝置");
    console_line(
        "  📱 iPhone：請用 USB 線連接、保持解鎖、點選「信任這部電腦」並開啟 Developer Mode");
    console_line("  🤖 Android：請用 USB 線連接並開啟 USB 偵錯");
  }
  return records;
}

void LocationSimulator::list_android_devices(std::vector<nlohmann::ordered_json>& records) {
  try {
    // Cleared first, so a failed adb run (non-zero exit or exception) leaves no stale unauthorized
    // phones. The list is refilled only after a complete pass.
    session_.set_unauthorized_android({});
    const AdbRunResult listing = run_adb({"devices", "-l"});
    if (listing.exit_code != 0) return;
    std::vector<nlohmann::ordered_json> waiting;
    for (const AdbListedDevice& listed : parse_adb_devices(listing.out)) {
      // Unauthorized phones are collected for the session; WiFi or USB is judged from the serial's
      // form.
      if (listed.state == "unauthorized")
        waiting.push_back({{"udid", listed.serial},
                           {"platform", "android"},
                           {"connection_type", is_network_serial(listed.serial) ? "WiFi" : "USB"}});
      if (!is_usable_adb_device(listed)) continue;
      const std::string& serial = listed.serial;
      // Defaults apply until getprop answers: name "Android Device", model "Android" and version
      // "?".
      DeviceInfo info{serial,
                      "Android Device",
                      "Android",
                      "?",
                      true,
                      DevicePlatform::android,
                      is_network_serial(serial) ? "WiFi" : "USB"};
      std::string release = "?";
      try {
        // A non-zero adb exit gives nullopt and keeps the default. An exception ends the lookups
        // but keeps what was already read.
        auto prop = [&](const char* key) -> std::optional<std::string> {
          const AdbRunResult r = run_adb({"-s", serial, "shell", "getprop", key});
          if (r.exit_code != 0) return std::nullopt;
          return getprop_value(r.out);
        };
        if (auto model = prop("ro.product.model")) info.model = *model;
        std::string brand;
        if (auto b = prop("ro.product.brand")) brand = capitalize(*b);
        // For example, brand "SAMSUNG" and model "SM-S918B" give "Samsung SM-S918B"; with no
        // brand, the name is the model alone.
        info.name = brand.empty() ? info.model : trim(brand + " " + info.model);
        if (auto r = prop("ro.build.version.release")) release = *r;
      } catch (const std::exception&) {
        // Keep what was read so far.
      }
      // The release goes into the ios_version field with an "Android " prefix, for example
      // "Android 14".
      info.ios_version = "Android " + release;
      console_line("  🤖 " + info.name + " (" + info.ios_version + ", " + info.connection_type +
                   ") " + serial);
      records.push_back(info.to_json());
    }
    session_.set_unauthorized_android(std::move(waiting));
  } catch (const AdbNotFoundError&) {
    console_line("⚠️  ADB 無法安裝，跳過 Android 裝置偵測");
  } catch (const std::exception& e) {
    console_line(std::string("⚠️  Android 列舉: ") + e.what());
  }
}

bool LocationSimulator::connect_device(const std::string& udid) {
  // The old error is cleared first. The phone must appear in a fresh listing, so a stale udid
  // cannot connect.
  session_.set_connection_error(std::string());
  std::optional<nlohmann::ordered_json> found;
  for (auto& record : list_devices()) {
    if (record.value("udid", "") == udid) {
      found = std::move(record);
      break;
    }
  }
  if (!found) {
    session_.set_connection_error(std::string("裝置已離線，請重新插線並保持手機解鎖。"));
    return false;
  }
  // A record without a platform counts as "ios", and one without a connection type counts as
  // "USB".
  DeviceInfo info{udid,
                  found->value("name", ""),
                  found->value("model", ""),
                  found->value("ios_version", ""),
                  true,
                  platform_from_name(found->value("platform", "ios")),
                  found->value("connection_type", "USB")};
  // A phone connected again (after an unplug, say) starts from the preferred method.
  if (info.platform == DevicePlatform::android) android_.forget_connection();
  // The session is attached before the iOS link opens. If the link fails, its error is copied and
  // the session detached again, so a failed connect leaves no device attached.
  session_.attach(udid, info);
  console_line("✅ 已連接 " + info.name + " (" + info.ios_version + ", " + info.connection_type +
               ")");
  if (info.connection_type == "WiFi")
    console_line(
        "⚠️  注意：WiFi 連線可能導致 GPS 模擬不穩定，建議改用 USB 連線");

  if (info.platform == DevicePlatform::ios && ios_.link().available()) {
    if (!ios_.link().connect(udid, info.ios_version)) {
      session_.set_connection_error(ios_.link().last_error());
      session_.detach();
      return false;
    }
  }
  return true;
}

// Without an attached udid the answer is false. Android counts as present when the udid occurs in
// the adb devices output.
bool LocationSimulator::verify_connection() {
  const auto udid = session_.udid();
  if (!udid) return false;
  const auto current = session_.device();
  if (current && current->platform == DevicePlatform::android) {
    try {
      return run_adb({"devices"}).out.find(*udid) != std::string::npos;
    } catch (const std::exception&) {
      return true;  // adb itself failing says nothing about the phone
    }
  }
  try {
    // A check that throws returns false but keeps the session. Only a clean "not found"
    // disconnects the device.
    if (ios::ios_device_is_connected(deps_.device_services, *udid, deps_.ios_check_budget))
      return true;
  } catch (const std::exception& e) {
    console_line(std::string("⚠️  iPhone 連線檢查失敗：") + e.what());
    return false;
  }
  console_line("⚠️  裝置已離線（找不到裝置）");
  disconnect_device();
  return false;
}

void LocationSimulator::disconnect_device() {
  // Every source of position writes stops before anything is cleared: the window, ruvo, the child
  // process, the keep-alive, the walk and the joystick.
  cancel_native_location_window();
  stop_ruvo();
  ios_.kill_process();
  _stop_monitor();
  stop_walk();
  stop_joystick();
  _stop_monitor();  // a stopped walk hands over to the monitor, which has no device left to serve
  const auto current = session_.device();
  // Only Android is cleared, and its result is ignored; the iPhone link is closed below instead.
  if (current && current->platform == DevicePlatform::android) (void)android_.clear();
  ios_.link().disconnect();
  _is_simulating = false;
  ios_.forget_connection();
  android_.end_connection();
  session_.detach();
  console_line("🔌 已斷開裝置");
}

void LocationSimulator::_start_keepalive() { keep_alive_.start(); }

// The value returned by stop is discarded.
void LocationSimulator::_stop_monitor() { (void)keep_alive_.stop(); }

}  // namespace tarvolo
