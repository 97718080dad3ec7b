#include "engine/android/adb_tools.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "common/console.h"
#include "common/desktop_runtime.h"
#include "common/numbers.h"
#include "common/process.h"
#include "engine/android/platform_tools_download.h"

namespace tarvolo {
namespace {

namespace fs = std::filesystem;

// The cached path and the test override are shared by every thread that runs adb.
std::mutex g_mutex;
std::optional<fs::path> g_cached_adb_path;
std::optional<AdbSearchPlaces> g_places_override;
std::optional<double> g_timeout_cap;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

fs::path home_dir() {
  if (auto home = env_value("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "~";
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool accepted(const fs::path& p, bool windows) {
  return is_file(p) && (windows || ::access(p.c_str(), X_OK) == 0);
}

fs::path remember(fs::path path, const char* kind) {
  {
    std::lock_guard lock(g_mutex);
    g_cached_adb_path = path;
  }
  console_line(std::string("  ✅ ADB (") + kind + "): " + path.string());
  return path;
}

std::string seconds_text(double seconds) {
  if (seconds == std::floor(seconds) && std::fabs(seconds) < 1e15)
    return std::to_string(static_cast<long long>(seconds));
  return format_double(seconds);
}

}  // namespace

AdbNotFoundError::AdbNotFoundError() : AdbError(adb_missing_message()) {}

std::string adb_missing_message() {
  return std::string("ADB 未安裝。\n") + "  Windows: 請從 " + PLATFORM_TOOLS_RELEASE_PAGE +
         " 下載\n" + "  Mac: brew install android-platform-tools 或手動下載\n" +
         "  或將 platform-tools 放到 app 根目錄的 tools/ 資料夾";
}

std::string adb_executable_name(bool windows) { return windows ? "adb.exe" : "adb"; }

std::vector<fs::path> adb_install_places_for(const std::string& platform,
                                             const std::optional<std::string>& localappdata,
                                             const std::optional<std::string>& userprofile,
                                             const fs::path& home) {
  if (platform == "win32") {
    const fs::path tail = fs::path("platform-tools") / "adb.exe";
    return {fs::path(localappdata.value_or("")) / "Android" / "Sdk" / tail,
            fs::path(userprofile.value_or("")) / "AppData" / "Local" / "Android" / "Sdk" / tail,
            fs::path("C:\\platform-tools\\adb.exe"),
            fs::path("C:\\adb\\adb.exe"),
            fs::path("C:\\Program Files\\Android\\platform-tools\\adb.exe"),
            fs::path("C:\\Program Files (x86)\\Android\\platform-tools\\adb.exe")};
  }
  return {home / "Library" / "Android" / "sdk" / "platform-tools" / "adb", "/usr/local/bin/adb",
          "/opt/homebrew/bin/adb", home / "Android" / "Sdk" / "platform-tools" / "adb"};
}

AdbSearchPlaces default_adb_search_places() {
  AdbSearchPlaces places;
  const std::string platform = platform_key();
  places.user_tools_dir = get_user_data_dir() / "tools";
  places.resource_tools_dir = get_resource_dir() / "tools";
  places.search_path = true;
  places.install_places = adb_install_places_for(platform, env_value("LOCALAPPDATA"),
                                                 env_value("USERPROFILE"), home_dir());
  places.windows = platform == "win32";
  return places;
}

AdbSearchPlaces adb_search_places() {
  {
    std::lock_guard lock(g_mutex);
    if (g_places_override) return *g_places_override;
  }
  return default_adb_search_places();
}

void set_adb_search_places(std::optional<AdbSearchPlaces> places) {
  std::lock_guard lock(g_mutex);
  g_places_override = std::move(places);
  g_cached_adb_path.reset();
}

void set_adb_timeout_cap_for_tests(std::optional<double> seconds) {
  std::lock_guard lock(g_mutex);
  g_timeout_cap = seconds;
}

double capped_adb_timeout(double timeout_s) {
  std::lock_guard lock(g_mutex);
  return g_timeout_cap ? std::min(timeout_s, *g_timeout_cap) : timeout_s;
}

void reset_cached_adb_path() {
  std::lock_guard lock(g_mutex);
  g_cached_adb_path.reset();
}

std::optional<fs::path> _find_adb() {
  {
    std::lock_guard lock(g_mutex);
    if (g_cached_adb_path) {
      if (is_file(*g_cached_adb_path)) return g_cached_adb_path;
      g_cached_adb_path.reset();  // deleted since; search again
    }
  }
  const AdbSearchPlaces places = adb_search_places();
  const std::string name = adb_executable_name(places.windows);

  for (const fs::path& candidate :
       {places.user_tools_dir / "platform-tools" / name, places.user_tools_dir / name,
        places.resource_tools_dir / "platform-tools" / name, places.resource_tools_dir / name}) {
    if (accepted(candidate, places.windows)) return remember(candidate, "自帶");
  }
  if (places.search_path) {
    fs::path on_path = find_executable(name);
    if (!on_path.empty() && accepted(on_path, places.windows)) return remember(on_path, "PATH");
  }
  for (const fs::path& candidate : places.install_places) {
    if (accepted(candidate, places.windows)) return remember(candidate, "系統");
  }
  return std::nullopt;
}

fs::path _ensure_adb() {
  if (auto found = _find_adb()) return *found;
  console_line("  ⚠️  ADB 未找到，嘗試自動下載...");
  try {
    if (download_platform_tools()) {
      if (auto found = _find_adb()) return *found;
    }
  } catch (const std::exception& e) {
    console_line(std::string("  ❌ 自動下載失敗: ") + e.what());
  }
  throw AdbNotFoundError();
}

AdbRunResult run_adb(const std::vector<std::string>& args, double timeout_s) {
  const fs::path adb = _ensure_adb();
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(adb.string());
  argv.insert(argv.end(), args.begin(), args.end());

  timeout_s = capped_adb_timeout(timeout_s);
  ProcessOptions options;
  const double ms = std::isfinite(timeout_s) ? std::max(1.0, std::ceil(timeout_s * 1000.0)) : 1.0;
  options.timeout = std::chrono::milliseconds(static_cast<long long>(std::min(ms, 1e12)));
  // Its own process group, so a time-out ends whatever it started in the foreground.
  options.new_session = true;
  ProcessResult r = run_process(argv, options);
  if (!r.started) throw AdbError("無法執行 adb: " + r.start_error);
  if (r.timed_out) {
    std::string command = "adb";
    for (const auto& a : args) command += " " + a;
    throw AdbTimeoutError("adb 執行逾時（" + seconds_text(timeout_s) + " 秒）: " + command);
  }
  return {r.exit_code, std::move(r.out), std::move(r.err)};
}

}  // namespace tarvolo
