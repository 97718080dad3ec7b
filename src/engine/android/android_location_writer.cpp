// The Android position writer: one position through adb, and taking it away again.

#include "engine/android/android_location_writer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "common/console.h"
#include "common/numbers.h"
#include "engine/android/adb_output.h"

namespace tarvolo {
namespace {

constexpr double APPOP_TIMEOUT_S = 3.0;
constexpr double COMMAND_TIMEOUT_S = 5.0;
const AppOpTarget SHELL_UID = {"--uid", "2000"};
const AppOpTarget SHELL_PACKAGE = {"com.android.shell"};
const AppOpTarget APPIUM_PACKAGE = {"io.appium.settings"};
constexpr const char* APPIUM_SERVICE = "io.appium.settings/.LocationService";
constexpr std::array<AndroidLocationMethod, 3> METHOD_ORDER = {AndroidLocationMethod::cmd_location,
                                                               AndroidLocationMethod::emu_geo,
                                                               AndroidLocationMethod::appium};

struct AltitudeRow {
  double lat, lng, altitude;
};
constexpr std::array<AltitudeRow, 8> ALTITUDE_TABLE = {{{23.48, 120.45, 30},
                                                        {25.03, 121.56, 10},
                                                        {22.63, 120.3, 5},
                                                        {24.15, 120.67, 100},
                                                        {24.8, 120.97, 30},
                                                        {35.68, 139.69, 40},
                                                        {34.69, 135.5, 15},
                                                        {37.57, 126.98, 30}}};

const char* method_name(AndroidLocationMethod method) {
  switch (method) {
    case AndroidLocationMethod::cmd_location:
      return "_android_method_cmd_location";
    case AndroidLocationMethod::emu_geo:
      return "_android_method_emu_geo";
    case AndroidLocationMethod::appium:
      return "_android_method_appium";
  }
  return "?";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::string joined(const AppOpTarget& target) {
  std::string out;
  for (const auto& part : target) out += (out.empty() ? "" : " ") + part;
  return out;
}

// appops set {target} android:mock_location {mode}
std::vector<std::string> appops_set(const AppOpTarget& target, const std::string& mode) {
  std::vector<std::string> command = {"appops", "set"};
  command.insert(command.end(), target.begin(), target.end());
  command.push_back("android:mock_location");
  command.push_back(mode);
  return command;
}

double uniform(double low, double high) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(low, high)(engine);
}

// Rounded to one decimal the way the decimal text rounds (12.04 -> 12.0).
double round1(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return std::strtod(text, nullptr);
}

}  // namespace

AndroidLocationWriter::AndroidLocationWriter(const DeviceSession& session, bool use_shell,
                                             AdbShellTimings timings)
    : session_(session) {
  if (use_shell) shell_ = std::make_unique<AdbShellSession>(timings);
}

AndroidLocationWriter::~AndroidLocationWriter() { close_shell(); }

void AndroidLocationWriter::close_shell() {
  if (shell_) shell_->close();
}

void AndroidLocationWriter::end_connection() {
  forget_connection();
  appops_granted_ = false;
}

AndroidLocationWriter::State AndroidLocationWriter::state() const {
  std::lock_guard lock(appops_lock_);
  return {working_method_.load(), appops_granted_.load(), test_provider_added_.load(),
          original_appops_};
}

void AndroidLocationWriter::set_state_for_tests(State state) {
  std::lock_guard lock(appops_lock_);
  working_method_.store(state.working_method);
  appops_granted_.store(state.appops_granted);
  test_provider_added_.store(state.test_provider_added);
  original_appops_ = std::move(state.original_appops);
}

ClearResult AndroidLocationWriter::clear() {
  if (clear_all()) return {};
  return {"Android 虛擬定位服務未能完整關閉，請重新連接裝置。"};
}

AdbRunResult AndroidLocationWriter::shell_run(const std::string& serial,
                                              const std::vector<std::string>& command,
                                              double timeout_s) {
  if (shell_) {
    if (auto answered = shell_->run(serial, command, timeout_s)) return std::move(*answered);
  }
  // adb joins the words with spaces for the phone's shell: each goes quoted.
  std::vector<std::string> args = {"-s", serial, "shell"};
  for (const auto& word : command) args.push_back(shell_quote(word));
  return run_adb(args, timeout_s);
}

void AndroidLocationWriter::forget_connection() {
  working_method_.store(std::nullopt);
  appium_present_.store(std::nullopt);
  if (shell_) shell_->reset();
}

bool AndroidLocationWriter::appium_installed(const std::string& serial) {
  if (const auto known = appium_present_.load()) return *known;
  // `pm path` names the package's file, or prints nothing and fails when it is not installed.
  const AdbRunResult r = shell_run(serial, {"pm", "path", "io.appium.settings"}, COMMAND_TIMEOUT_S);
  const bool installed = r.exit_code == 0 && contains(r.out, "package:");
  // adb's own "error: device ... not found" says nothing about the app: ask again next time.
  if (installed || !contains(lower(r.out + "\n" + r.err), "error"))
    appium_present_.store(installed);
  return installed;
}

bool AndroidLocationWriter::adb_cmd_failed(const AdbRunResult& result) {
  if (result.exit_code != 0) return true;
  const std::string text = lower(result.err + "\n" + result.out);
  for (const char* marker : {"exception", "securityexception", "not allowed", "permission denied",
                             "error:", "failure", "denied"}) {
    if (contains(text, marker)) return true;
  }
  return false;
}

bool AndroidLocationWriter::run_method(AndroidLocationMethod method, const std::string& serial,
                                       double lat, double lng) {
  switch (method) {
    case AndroidLocationMethod::cmd_location:
      return method_cmd_location(serial, lat, lng);
    case AndroidLocationMethod::emu_geo:
      return method_emu_geo(serial, lat, lng);
    case AndroidLocationMethod::appium:
      return method_appium(serial, lat, lng);
  }
  return false;
}

bool AndroidLocationWriter::write(double lat, double lng) {
  const std::optional<std::string> serial = session_.udid();
  if (!serial) return false;

  // A walk writes twice a second: go straight to the method that worked.
  if (const auto cached = working_method_.load()) {
    try {
      if (run_method(*cached, *serial, lat, lng)) return true;
    } catch (const std::exception&) {
    }
    working_method_.store(std::nullopt);
  }

  for (AndroidLocationMethod method : METHOD_ORDER) {
    try {
      if (run_method(method, *serial, lat, lng)) {
        working_method_.store(method);
        return true;
      }
    } catch (const std::exception& e) {
      console_line(std::string("     ⚠️ ") + method_name(method) + ": " + e.what());
    }
  }
  console_line("  ❌ Android GPS 設定失敗（所有方法都不成功）");
  (void)clear_all();
  return false;
}

bool AndroidLocationWriter::method_cmd_location(const std::string& serial, double lat, double lng) {
  ensure_mock_location_appops(serial);

  if (adb_cmd_failed(shell_run(serial,
                               {"cmd", "location", "providers", "add-test-provider", "gps", "false",
                                "false", "false", "false", "true", "true", "true", "1", "1"},
                               COMMAND_TIMEOUT_S)))
    return false;
  test_provider_added_.store(true);

  if (adb_cmd_failed(shell_run(
          serial, {"cmd", "location", "providers", "set-test-provider-enabled", "gps", "true"},
          COMMAND_TIMEOUT_S)))
    return false;

  const double accuracy = round1(uniform(5.0, 15.0));
  const double altitude = round1(estimate_altitude(lat, lng));
  const AdbRunResult set =
      shell_run(serial,
                {"cmd", "location", "providers", "set-test-provider-location", "gps", "--location",
                 format_double(lat) + "," + format_double(lng), "--accuracy",
                 format_double(accuracy), "--altitude", format_double(altitude)},
                COMMAND_TIMEOUT_S);
  return !adb_cmd_failed(set);
}

void AndroidLocationWriter::ensure_mock_location_appops(const std::string& serial) {
  std::lock_guard lock(appops_lock_);
  if (appops_granted_.load()) return;

  std::vector<std::pair<AppOpTarget, std::string>> kept;
  for (const AppOpTarget& target : {SHELL_UID, SHELL_PACKAGE}) {
    std::optional<std::string> mode = read_mock_appop_mode(serial, target);
    if (!mode) {
      console_line("  ⚠️ 無法讀取 Android AppOps 原始值：" + joined(target));
      continue;
    }
    kept.emplace_back(target, *mode);
  }
  if (kept.empty()) return;  // nothing we could put back: change nothing, try again next write

  for (const auto& [target, mode] : kept) {
    auto it = std::find_if(original_appops_.begin(), original_appops_.end(),
                           [&](const auto& entry) { return entry.first == target; });
    if (it != original_appops_.end())
      it->second = mode;
    else
      original_appops_.emplace_back(target, mode);
  }
  appops_granted_.store(true);

  for (const auto& [target, mode] : kept) {
    if (adb_cmd_failed(shell_run(serial, appops_set(target, "allow"), APPOP_TIMEOUT_S)))
      console_line("  ⚠️ 無法暫時允許 Android AppOps：" + joined(target));
  }
}

std::optional<std::string> AndroidLocationWriter::read_mock_appop_mode(const std::string& serial,
                                                                       const AppOpTarget& target) {
  std::vector<std::string> command = {"appops", "get"};
  command.insert(command.end(), target.begin(), target.end());
  command.push_back("android:mock_location");
  AdbRunResult r;
  try {
    r = shell_run(serial, command, APPOP_TIMEOUT_S);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (r.exit_code != 0) return std::nullopt;

  const std::optional<std::string> mode = mock_location_mode(r.out + "\n" + r.err);
  if (mode) return mode;
  // No mode line is the default mode, unless the answer was a refusal: then the
  // mode is unknown and must not be changed.
  if (adb_cmd_failed(r)) return std::nullopt;
  return "default";
}

bool AndroidLocationWriter::method_emu_geo(const std::string& serial, double lat, double lng) {
  // The emulator console takes longitude first.
  const AdbRunResult r =
      run_adb({"-s", serial, "emu", "geo", "fix", format_double(lng), format_double(lat)},
              COMMAND_TIMEOUT_S);
  return r.exit_code == 0 && contains(r.out, "OK");
}

bool AndroidLocationWriter::method_appium(const std::string& serial, double lat, double lng) {
  // Without the app the service start may still look fine while nothing moves.
  if (!appium_installed(serial)) return false;
  {
    std::lock_guard lock(appops_lock_);
    const bool recorded =
        std::any_of(original_appops_.begin(), original_appops_.end(),
                    [](const auto& entry) { return entry.first == APPIUM_PACKAGE; });
    if (!recorded) {
      std::optional<std::string> mode = read_mock_appop_mode(serial, APPIUM_PACKAGE);
      if (!mode) return false;
      original_appops_.emplace_back(APPIUM_PACKAGE, *mode);
    }
    if (adb_cmd_failed(shell_run(serial, appops_set(APPIUM_PACKAGE, "allow"), COMMAND_TIMEOUT_S)))
      return false;
  }
  const AdbRunResult started =
      shell_run(serial,
                {"am", "start-foreground-service", "--user", "0", "-n", APPIUM_SERVICE, "--es",
                 "longitude", format_double(lng), "--es", "latitude", format_double(lat)},
                COMMAND_TIMEOUT_S);
  return !adb_cmd_failed(started);
}

bool AndroidLocationWriter::restore_mock_location_appops(const std::string& serial) {
  std::vector<std::pair<AppOpTarget, std::string>> recorded;
  {
    std::lock_guard lock(appops_lock_);
    recorded.swap(original_appops_);
    appops_granted_.store(false);
    working_method_.store(std::nullopt);
  }
  bool all_back = true;
  for (const auto& [target, mode] : recorded) {
    try {
      if (adb_cmd_failed(shell_run(serial, appops_set(target, mode), APPOP_TIMEOUT_S))) {
        console_line("  ⚠️ Android AppOps 還原失敗：" + joined(target) + " -> " + mode);
        all_back = false;
      }
    } catch (const std::exception& e) {
      console_line("  ⚠️ Android AppOps 還原失敗 (" + joined(target) + "): " + e.what());
      all_back = false;
    }
  }
  return all_back;
}

bool AndroidLocationWriter::clear_all() {
  const std::optional<std::string> serial = session_.udid();
  if (!serial) return true;

  const std::optional<AndroidLocationMethod> cached = working_method_.load();
  bool recorded;
  {
    std::lock_guard lock(appops_lock_);
    recorded = !original_appops_.empty();
  }
  if (!cached && !recorded && !test_provider_added_.load()) {  // nothing was changed
    if (shell_) shell_->close();
    return true;
  }

  const bool was_appium = cached == AndroidLocationMethod::appium;
  bool ok = true;

  if (test_provider_added_.load()) {
    try {
      const AdbRunResult r =
          shell_run(*serial, {"cmd", "location", "providers", "remove-test-provider", "gps"},
                    COMMAND_TIMEOUT_S);
      // A provider that is already gone counts as removed.
      if (adb_cmd_failed(r) && !contains(lower(r.out + "\n" + r.err), "unknown provider"))
        ok = false;
    } catch (const std::exception& e) {
      console_line(std::string("  ⚠️ Android test provider 清除失敗: ") + e.what());
      ok = false;
    }
    test_provider_added_.store(false);
  }

  if (was_appium) {
    try {
      const AdbRunResult r =
          shell_run(*serial, {"am", "stopservice", APPIUM_SERVICE}, COMMAND_TIMEOUT_S);
      const std::string text = lower(r.out + "\n" + r.err);
      const bool clean = contains(text, "service stopped") || contains(text, "was not running");
      if (r.exit_code != 0 && !clean) ok = false;
    } catch (const std::exception& e) {
      console_line(std::string("  ⚠️ Android Appium service 停止失敗: ") + e.what());
      ok = false;
    }
  }

  const bool restored = restore_mock_location_appops(*serial);
  // Nothing more goes to the phone until the next write.
  if (shell_) shell_->close();
  return restored && ok;
}

double AndroidLocationWriter::estimate_altitude(double lat, double lng) {
  double base = 25.0;
  double nearest = INFINITY;
  for (const AltitudeRow& row : ALTITUDE_TABLE) {
    const double d = (lat - row.lat) * (lat - row.lat) + (lng - row.lng) * (lng - row.lng);
    if (d < nearest) {  // strict: the first row wins a tie; NaN never compares nearer
      nearest = d;
      base = row.altitude;
    }
  }
  return base + uniform(-3.0, 3.0);
}

}  // namespace tarvolo
