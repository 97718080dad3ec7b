#pragma once
// Where the application lives on disk and which platform it runs on.

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarvolo {

inline constexpr const char* APP_NAME = "Tarvolo";
inline constexpr const char* APP_VERSION = TARVOLO_VERSION;
inline constexpr const char* BUNDLE_ID = TARVOLO_BUNDLE_ID;
inline constexpr std::array<const char*, 2> SUPPORTED_DESKTOP_PLATFORMS = {"darwin", "win32"};

class DesktopRuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "darwin", "win32", or the system's own lower-case name ("linux").
[[nodiscard]] std::string platform_key();
// True in the installed application, false when run from the build tree.
[[nodiscard]] bool is_packaged_run();

[[nodiscard]] std::filesystem::path get_resource_dir();
[[nodiscard]] std::filesystem::path get_user_data_dir();
// Creates the user data directory and its folders; throws DesktopRuntimeError
// naming the first folder that cannot be created.
void ensure_user_directories();

// Installed version of a component; only "device-services" (the iOS layer) is known.
[[nodiscard]] std::optional<std::string> package_version(const std::string& name);
[[nodiscard]] bool has_userspace_ios_tunnel();

struct IosVersion {
  int major = 0, minor = 0, patch = 0;
  auto operator<=>(const IosVersion&) const = default;
};
[[nodiscard]] IosVersion parse_ios_version(const std::optional<std::string>& text);
// "userspace", "privileged_tunnel" or "unsupported".
[[nodiscard]] std::string ios_connection_strategy(const std::optional<std::string>& text);

[[nodiscard]] nlohmann::ordered_json get_desktop_status();

// For tests: user data directory rules with an explicit platform and environment.
struct UserDirInputs {
  std::string platform;
  std::optional<std::string> localappdata, appdata, xdg_data_home;
  std::filesystem::path home;
};
[[nodiscard]] std::filesystem::path user_data_dir_for(const UserDirInputs& inputs);

}  // namespace tarvolo
