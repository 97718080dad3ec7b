#include "common/desktop_runtime.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "common/atomic_json.h"

namespace tarvolo {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::filesystem::path home_dir() {
  if (auto home = env_value("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

utsname uname_info() {
  utsname u{};
  ::uname(&u);
  return u;
}

}  // namespace

std::string platform_key() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#else
  std::string name = uname_info().sysname;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return name;
#endif
}

std::filesystem::path get_resource_dir() {
  if (!is_packaged_run()) return std::filesystem::path(TARVOLO_SOURCE_RESOURCE_DIR);
  // Installed layout: <prefix>/bin/tarvolo and <prefix>/share/tarvolo.
  auto exe = executable_path();
  return std::filesystem::weakly_canonical(exe.parent_path() / ".." / "share" / "tarvolo");
}

std::filesystem::path user_data_dir_for(const UserDirInputs& in) {
  auto set = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (in.platform == "darwin") return in.home / "Library" / "Application Support" / APP_NAME;
  if (in.platform == "win32") {
    if (set(in.localappdata)) return std::filesystem::path(*in.localappdata) / APP_NAME;
    if (set(in.appdata)) return std::filesystem::path(*in.appdata) / APP_NAME;
    return in.home / "AppData" / "Local" / APP_NAME;
  }
  std::filesystem::path base = set(in.xdg_data_home) ? std::filesystem::path(*in.xdg_data_home)
                                                     : in.home / ".local" / "share";
  return base / "tarvolo";
}

std::filesystem::path get_user_data_dir() {
  return user_data_dir_for({platform_key(), env_value("LOCALAPPDATA"), env_value("APPDATA"),
                            env_value("XDG_DATA_HOME"), home_dir()});
}

void ensure_user_directories() {
  const auto root = get_user_data_dir();
  const std::vector<std::filesystem::path> folders = {
      root, root / "gpx", root / "logs", root / "runtime-data" / "versions", root / "updates"};
  for (const auto& folder : folders) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder))
      throw DesktopRuntimeError("無法建立 Tarvolo 資料目錄：" + folder.string() +
                                "。請檢查資料夾權限。");
  }
  // Temporaries of writes cut short by a kill; a minute's age spares one that
  // another running copy is writing right now.
  (void)remove_stale_atomic_temporaries(root, std::filesystem::file_time_type::clock::now());
}

std::optional<std::string> package_version(const std::string& name) {
  if (name == "device-services") {
    // Our RemoteXPC/DTX layer and userspace tunnel, on top of libimobiledevice.
    std::string v = TARVOLO_IMOBILEDEVICE_VERSION;
    if (v.empty()) return std::nullopt;
    return std::string("Tarvolo iOS transport ") + APP_VERSION + " (libimobiledevice " + v +
           ", lwIP " + TARVOLO_LWIP_VERSION + ")";
  }
  return std::nullopt;
}

bool has_userspace_ios_tunnel() {
  // Built in: CoreDeviceProxy plus the lwIP stack, no administrator rights needed.
  return true;
}

IosVersion parse_ios_version(const std::optional<std::string>& text) {
  const std::string s = text.value_or("");
  int values[3] = {0, 0, 0};
  size_t start = 0;
  for (int piece = 0; piece < 3; ++piece) {
    size_t dot = s.find('.', start);
    std::string part = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    long long n = 0;
    for (char c : part) {
      if (c >= '0' && c <= '9') n = std::min<long long>(n * 10 + (c - '0'), 1'000'000'000);
    }
    values[piece] = static_cast<int>(n);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return {values[0], values[1], values[2]};
}

std::string ios_connection_strategy(const std::optional<std::string>& text) {
  const IosVersion v = parse_ios_version(text);
  if (v >= IosVersion{17, 4, 0}) return "userspace";
  if (v >= IosVersion{17, 0, 0}) return "privileged_tunnel";
  return "unsupported";
}

nlohmann::ordered_json get_desktop_status() {
  const utsname u = uname_info();
  const std::string key = platform_key();
  const bool supported =
      std::any_of(SUPPORTED_DESKTOP_PLATFORMS.begin(), SUPPORTED_DESKTOP_PLATFORMS.end(),
                  [&](const char* p) { return key == p; });
  const auto services = package_version("device-services");
  nlohmann::ordered_json status;
  status["app_name"] = APP_NAME;
  status["app_version"] = APP_VERSION;
  status["platform"] = key;
  status["platform_name"] = u.sysname;
  status["platform_version"] = u.release;
  status["architecture"] = u.machine;
  status["supported_platform"] = supported;
  status["packaged"] = is_packaged_run();
  status["device_services_version"] = services ? nlohmann::ordered_json(*services) : nullptr;
  status["userspace_ios_tunnel"] = services.has_value() && has_userspace_ios_tunnel();
  status["user_data_dir"] = get_user_data_dir().string();
  return status;
}

}  // namespace tarvolo
