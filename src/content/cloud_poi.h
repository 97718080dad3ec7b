#pragma once
// Random points of interest for the dice: the maker's POI service, the small
// starter pack shipped for when that service cannot answer, and the offset
// helpers the destination features share.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvolo {

class HttpClient;

inline constexpr const char* STARTER_FILE = "android_starter_pois.json";
inline constexpr double REQUEST_TIMEOUT_SECONDS = 8.0;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 262144;
inline constexpr std::size_t MAX_STARTER_POIS_PER_TAG = 16;
inline constexpr std::size_t MAX_STARTER_POIS = 1000;
inline constexpr double SAME_OFFSET_TOLERANCE_HOURS = 0.75;

// Safe to show; immutable once made.
class CloudPoiError : public std::runtime_error {
 public:
  explicit CloudPoiError(const std::string& message, std::string code = "poi_request_failed",
                         bool retryable = false, bool allow_starter_fallback = false,
                         int http_status = 0)
      : std::runtime_error(message),
        code_(std::move(code)),
        retryable_(retryable),
        allow_starter_fallback_(allow_starter_fallback),
        http_status_(http_status) {}
  [[nodiscard]] const std::string& code() const { return code_; }
  [[nodiscard]] bool retryable() const { return retryable_; }
  [[nodiscard]] bool allow_starter_fallback() const { return allow_starter_fallback_; }
  [[nodiscard]] int http_status() const { return http_status_; }

 private:
  std::string code_;
  bool retryable_;
  bool allow_starter_fallback_;
  int http_status_;
};

struct PoiRecord {
  double lat = 0;
  double lng = 0;
  std::string name;
  std::string city;
  std::string tag;
  std::string tagName;
  std::string group = "postcard";
  double tz = 0.0;
};

// group ("postcard", "decor") -> tag key (a category id or "_all") -> POIs.
using StarterPack = std::map<std::string, std::map<std::string, std::vector<PoiRecord>>>;

// Where a roll is sent and which hosts may answer it; tests and development
// runs point it at a local service.
struct CloudPoiOptions {
  std::shared_ptr<HttpClient> http;                       // null: the shared client
  std::optional<std::string> url;                         // null: POI_ROLL_URL()
  std::optional<std::vector<std::string>> trusted_hosts;  // null: trusted_poi_hosts()
  std::chrono::milliseconds timeout{static_cast<long>(REQUEST_TIMEOUT_SECONDS * 1000)};
};

// The roll address: the maker's web host, or TARVOLO_DEV_POI_URL in a development run.
[[nodiscard]] std::string POI_ROLL_URL();
// The POI service's web host and bare domain, plus the development run's trusted hosts.
[[nodiscard]] std::vector<std::string> trusted_poi_hosts();

// Asks the service for one POI. `params` is the caller's object (group, tag,
// tz, exclude_tw, recent_names, lat, lng). Throws CloudPoiError.
[[nodiscard]] PoiRecord roll_cloud_poi(const nlohmann::ordered_json& params,
                                       const CloudPoiOptions& options = {});

// The request body as sent: the parameters with the group normalised, count 1
// and the offset tolerance, every non-ASCII character escaped.
[[nodiscard]] std::string _cloud_request_body(const nlohmann::ordered_json& params);
// Validates one raw POI; throws CloudPoiError.
[[nodiscard]] PoiRecord _validate_poi(const nlohmann::ordered_json& raw);
[[nodiscard]] CloudPoiError _error_from_payload(const nlohmann::ordered_json& payload, int status);

// Default path: the starter file in the resource directory's data folder.
[[nodiscard]] StarterPack load_starter_pois(
    const std::optional<std::filesystem::path>& path = std::nullopt);
[[nodiscard]] PoiRecord choose_starter_poi(const StarterPack& pack, const std::string& group,
                                           const std::string& tag, std::optional<double> tz,
                                           bool exclude_taiwan,
                                           const std::set<std::string>& recent_names);

// Hours rounded to the nearest quarter (a half to the even neighbour).
[[nodiscard]] std::optional<double> _parse_tz_offset(const nlohmann::ordered_json* value);
[[nodiscard]] std::optional<double> _parse_tz_offset(std::optional<double> hours);
[[nodiscard]] bool _is_same_utc_offset(std::optional<double> candidate, std::optional<double> user);
[[nodiscard]] bool _truthy(const std::optional<std::string>& value);
[[nodiscard]] bool _is_taiwan(double lat, double lng);

// The names of the last rolls, oldest first, shared by every request.
class DiceHistory {
 public:
  static constexpr std::size_t _DICE_HISTORY_MAX = 30;
  [[nodiscard]] std::vector<std::string> names() const;
  void add(const std::string& name);
  // The history as the service gets it.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> names_;
};

}  // namespace tarvolo
