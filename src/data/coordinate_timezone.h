#pragma once
// Whether a pasted destination is on another calendar date than this
// computer, worked out offline from the city-walk areas' time zones.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvolo {

inline constexpr double MAX_REFERENCE_DISTANCE_KM = 900.0;
inline constexpr double EARTH_RADIUS_KM = 6371.0088;

struct CityTimeZoneReference {
  std::string name;
  std::string time_zone_id;
  double latitude = 0, longitude = 0;
};

struct DestinationDateEvaluation {
  bool detected = false;
  bool warning = false;
  std::string destination_name;
  std::string destination_time_zone;
  std::string device_date;
  std::string destination_date;
  std::optional<double> distance_km;
  std::string reason = "unresolved";
  [[nodiscard]] nlohmann::ordered_json to_dict() const;
};

// The computer's UTC offset at an instant; nothing when it cannot be told.
using DeviceUtcOffset =
    std::function<std::optional<std::chrono::seconds>(std::chrono::system_clock::time_point)>;
[[nodiscard]] std::optional<std::chrono::seconds> local_utc_offset(
    std::chrono::system_clock::time_point at);
// An IANA zone's UTC offset at an instant, daylight saving included; nothing
// for a name the system's database does not hold.
[[nodiscard]] std::optional<std::chrono::seconds> iana_zone_utc_offset(
    const std::string& zone_id, std::chrono::system_clock::time_point at);

[[nodiscard]] std::vector<CityTimeZoneReference> build_city_time_zone_references(
    const nlohmann::ordered_json& cities);

[[nodiscard]] std::optional<std::pair<CityTimeZoneReference, double>>
find_nearest_time_zone_reference(double latitude, double longitude,
                                 const std::vector<CityTimeZoneReference>& references,
                                 double max_distance_km = MAX_REFERENCE_DISTANCE_KM);

[[nodiscard]] DestinationDateEvaluation evaluate_destination_date(
    double latitude, double longitude, const nlohmann::ordered_json& cities,
    std::optional<std::chrono::system_clock::time_point> now_utc = std::nullopt,
    const DeviceUtcOffset& device_offset = local_utc_offset,
    double max_distance_km = MAX_REFERENCE_DISTANCE_KM);

}  // namespace tarvolo
