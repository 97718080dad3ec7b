#pragma once
// Settings that only a development run takes from its environment, so the
// shipped binary can be pointed at a local HTTPS server in tests. A packaged
// run ignores them all.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvolo {

inline constexpr const char* DEV_TRUSTED_HOSTS_ENV = "TARVOLO_DEV_TRUSTED_HOSTS";
inline constexpr const char* DEV_CA_FILE_ENV = "TARVOLO_DEV_CA_FILE";
inline constexpr const char* DEV_DATA_PUBLIC_KEY_FILE_ENV = "TARVOLO_DEV_DATA_PUBLIC_KEY_FILE";
inline constexpr const char* DEV_POI_URL_ENV = "TARVOLO_DEV_POI_URL";
inline constexpr const char* DEV_EVENTS_FILE_ENV = "TARVOLO_DEV_EVENTS_FILE";
inline constexpr const char* DEV_TSS_URL_ENV = "TARVOLO_DEV_TSS_URL";
inline constexpr const char* DEV_GEOCLUE_BUS_ENV = "TARVOLO_DEV_GEOCLUE_BUS";
inline constexpr const char* DEV_UPDATE_TARGET_ENV = "TARVOLO_DEV_UPDATE_TARGET";

struct DevRunSettings {
  std::vector<std::string> trusted_hosts;  // lower-cased, blanks trimmed, empties dropped
  std::optional<std::filesystem::path> ca_file;
  std::optional<std::filesystem::path> data_public_key_file;
  std::optional<std::string> poi_url;                // replaces the POI roll address
  std::optional<std::filesystem::path> events_file;  // read instead of the shipped events
  std::optional<std::string> tss_url;                // replaces the image-signing service address
  std::optional<std::string> geoclue_bus;            // D-Bus address used instead of the system bus
  // The system the update check asks for, "os/architecture" ("macos/arm64"),
  // so the update flow can be tried on a system that has none.
  std::optional<std::string> update_target;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The settings for a run of the given kind; a packaged run gets none.
[[nodiscard]] DevRunSettings dev_run_settings_for(bool packaged, const EnvLookup& env);
// This process's settings, read from the environment on every call.
[[nodiscard]] DevRunSettings dev_run_settings();

}  // namespace tarvolo
