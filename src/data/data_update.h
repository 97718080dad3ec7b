#pragma once
// Runtime data: which copy of each catalog file a reader opens, and the signed
// sync that downloads, verifies and activates a newer set from the update
// service. Shipped resources are never modified; downloaded versions live in
// runtime-data/ of the user data directory.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvolo {

class HttpClient;

inline constexpr std::array<const char*, 5> RUNTIME_DATA_FILES = {
    "dice_cities.json", "theme_parks.json", "airports.json", "poi_tags.json",
    "city_walk_areas.json"};
inline constexpr const char* BUNDLED_RUNTIME_DATA_MIN_VERSION = "2026.08.28";
inline constexpr std::uint64_t MAX_FILE_BYTES = 16777216;
inline constexpr std::uint64_t MAX_TOTAL_BYTES = 33554432;
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 262144;
inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 65536;
inline constexpr double LOCK_STALE_SECONDS = 900;
inline constexpr const char* RUNTIME_DATA_SIGNATURE_ALGORITHM = "ECDSA_P256_SHA256";
inline constexpr const char* DATA_MANIFEST_URL_ENV = "TARVOLO_DATA_MANIFEST_URL";
inline constexpr const char* DEV_USE_ACTIVE_RUNTIME_DATA_ENV =
    "TARVOLO_DEV_USE_ACTIVE_RUNTIME_DATA";
inline constexpr const char* DATA_USER_AGENT = "TarvoloDesktop/2";
inline constexpr std::chrono::milliseconds DATA_CHECK_TIMEOUT{8000};
inline constexpr std::chrono::milliseconds STARTUP_SYNC_TIMEOUT{5000};

// Message is user-facing (Traditional Chinese) and may be shown unchanged.
class DataUpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// https://www.<update domain>/runtime-data/manifest.json, or TARVOLO_DATA_MANIFEST_URL.
[[nodiscard]] std::string RUNTIME_DATA_MANIFEST_URL();

[[nodiscard]] bool is_runtime_data_file(const std::string& name);
// VERSION_PATTERN: 1-64 of [A-Za-z0-9._-], the first a letter or digit.
[[nodiscard]] bool is_data_version(const std::string& text);
// Whether `version` may be used given a minimum (none: any version).
[[nodiscard]] bool meets_min_version(const std::string& version,
                                     const std::optional<std::string>& minimum);

// The trusted-URL rule: https, a host of `trusted_hosts`, no user name,
// password or fragment. Throws DataUpdateError.
void _validate_https_url(const std::string& url, const std::vector<std::string>& trusted_hosts);

struct DataUpdateOptions {
  std::filesystem::path root;               // empty: runtime-data in the user data directory
  std::optional<std::string> manifest_url;  // none: RUNTIME_DATA_MANIFEST_URL()
  std::shared_ptr<HttpClient> http;         // null: the platform client
  std::optional<std::string> min_version;   // none: every version counts
  std::optional<std::string>
      public_key_pem;  // none: the built-in key (or the development key file)
  std::optional<std::vector<std::string>> trusted_hosts;  // none: trusted_update_hosts()
  std::filesystem::path shipped_dir;                      // empty: data/ in the resource directory
};

class DataUpdateManager {
 public:
  // Checks the manifest URL (DataUpdateError when untrusted); touches no file
  // and no network.
  explicit DataUpdateManager(DataUpdateOptions options = {});
  ~DataUpdateManager();
  DataUpdateManager(const DataUpdateManager&) = delete;
  DataUpdateManager& operator=(const DataUpdateManager&) = delete;

  // The stored record of the last sync, or the default one.
  [[nodiscard]] nlohmann::ordered_json status() const;
  [[nodiscard]] std::optional<std::string> current_version() const;
  // The path a reader must open for `name`; DataUpdateError for other names.
  [[nodiscard]] std::filesystem::path active_file(const std::string& name) const;
  // One complete sync; failures come back in the record, never as exceptions.
  nlohmann::ordered_json sync(std::chrono::milliseconds timeout = DATA_CHECK_TIMEOUT);

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const std::string& manifest_url() const { return manifest_url_; }

 private:
  struct SyncLock;
  nlohmann::ordered_json run_sync(std::chrono::milliseconds timeout,
                                  const std::filesystem::path& staging);
  nlohmann::ordered_json write_status(nlohmann::ordered_json record) const;
  void download_file(const struct ManifestFile& file, const std::filesystem::path& staging,
                     std::chrono::milliseconds timeout);
  void prune_versions(const std::string& active) const;
  void remove_leftover_staging() const;

  std::filesystem::path root_;
  std::filesystem::path shipped_dir_;
  std::string manifest_url_;
  std::shared_ptr<HttpClient> http_;
  std::optional<std::string> min_version_;
  std::string public_key_pem_;
  std::vector<std::string> trusted_hosts_;
};

// The file every catalog reader opens: the shipped copy in a development run
// (unless TARVOLO_DEV_USE_ACTIVE_RUNTIME_DATA is "1"), else the shared
// manager's active_file(name).
[[nodiscard]] std::filesystem::path runtime_data_path(const std::string& name);
// Created on first use with the default settings and the bundled minimum
// version; throws DataUpdateError when TARVOLO_DATA_MANIFEST_URL is untrusted.
[[nodiscard]] DataUpdateManager& default_data_update_manager();

}  // namespace tarvolo
