#include "data/coordinate_timezone.h"

#include <date/tz.h>

#include <cmath>
#include <ctime>

#include "common/iana_zones.h"
#include "common/rounding.h"
#include "common/text.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::system_clock;

bool _is_coordinate(double lat, double lng) {
  return std::isfinite(lat) && std::isfinite(lng) && lat >= -90 && lat <= 90 && lng >= -180 &&
         lng <= 180;
}

bool json_coordinate(const Json& lat, const Json& lng) {
  return lat.is_number() && lng.is_number() && _is_coordinate(lat.get<double>(), lng.get<double>());
}

std::optional<std::pair<double, double>> _city_center(const Json& area) {
  const auto it = area.find("hotspots");
  if (it == area.end() || !it->is_array()) return std::nullopt;
  double lat = 0, lng = 0;
  std::size_t count = 0;
  for (const Json& h : *it) {
    if (!h.is_array() || h.size() < 2 || !json_coordinate(h[0], h[1])) continue;
    lat += h[0].get<double>();
    lng += h[1].get<double>();
    ++count;
  }
  if (count == 0) return std::nullopt;
  return std::pair{lat / static_cast<double>(count), lng / static_cast<double>(count)};
}

double _distance_km(double lat1, double lng1, double lat2, double lng2) {
  constexpr double rad = M_PI / 180.0;
  const double s1 = std::sin((lat2 - lat1) * rad / 2), s2 = std::sin((lng2 - lng1) * rad / 2);
  const double h =
      std::clamp(s1 * s1 + std::cos(lat1 * rad) * std::cos(lat2 * rad) * s2 * s2, 0.0, 1.0);
  return EARTH_RADIUS_KM * 2 * std::atan2(std::sqrt(h), std::sqrt(1 - h));
}

std::string iso_date(date::sys_days day) { return date::format("%F", day); }

DestinationDateEvaluation unresolved(const char* reason) {
  DestinationDateEvaluation result;
  result.reason = reason;
  return result;
}

}  // namespace

Json DestinationDateEvaluation::to_dict() const {
  return Json{{"detected", detected},
              {"warning", warning},
              {"destination_name", destination_name},
              {"destination_time_zone", destination_time_zone},
              {"device_date", device_date},
              {"destination_date", destination_date},
              {"distance_km", distance_km ? Json(round_half_even(*distance_km, 1)) : Json(nullptr)},
              {"reason", reason}};
}

std::optional<std::chrono::seconds> local_utc_offset(system_clock::time_point at) {
  const std::time_t t = system_clock::to_time_t(at);
  std::tm local{};
  if (!localtime_r(&t, &local)) return std::nullopt;
  return std::chrono::seconds(local.tm_gmtoff);
}

std::optional<std::chrono::seconds> iana_zone_utc_offset(const std::string& zone_id,
                                                         system_clock::time_point at) {
  if (!iana_zone_exists(zone_id)) return std::nullopt;
  try {
    const date::time_zone* zone = date::locate_zone(zone_id);
    return zone->get_info(std::chrono::floor<std::chrono::seconds>(at)).offset;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<CityTimeZoneReference> build_city_time_zone_references(const Json& cities) {
  std::vector<CityTimeZoneReference> out;
  if (!cities.is_object()) return out;
  for (const auto& [key, area] : cities.items()) {
    if (!area.is_object()) continue;
    const auto center = _city_center(area);
    const auto zone = area.find("timeZone");
    if (!center || zone == area.end() || !zone->is_string() ||
        trim(zone->get<std::string>()).empty())
      continue;
    std::string name = key;
    if (const auto n = area.find("name"); n != area.end()) {
      if (n->is_string() && !n->get<std::string>().empty())
        name = n->get<std::string>();
      else if (n->is_number() && n->get<double>() != 0)
        name = n->dump();
    }
    out.push_back({std::move(name), trim(zone->get<std::string>()), center->first, center->second});
  }
  return out;
}

std::optional<std::pair<CityTimeZoneReference, double>> find_nearest_time_zone_reference(
    double latitude, double longitude, const std::vector<CityTimeZoneReference>& references,
    double max_distance_km) {
  if (!_is_coordinate(latitude, longitude) || !(max_distance_km > 0)) return std::nullopt;
  const CityTimeZoneReference* best = nullptr;
  double best_km = 0;
  for (const auto& reference : references) {
    const double km = _distance_km(latitude, longitude, reference.latitude, reference.longitude);
    if (!best || km < best_km) best = &reference, best_km = km;
  }
  if (!best || best_km > max_distance_km) return std::nullopt;
  return std::pair{*best, best_km};
}

DestinationDateEvaluation evaluate_destination_date(double latitude, double longitude,
                                                    const Json& cities,
                                                    std::optional<system_clock::time_point> now_utc,
                                                    const DeviceUtcOffset& device_offset,
                                                    double max_distance_km) {
  const auto nearest = find_nearest_time_zone_reference(
      latitude, longitude, build_city_time_zone_references(cities), max_distance_km);
  if (!nearest) return unresolved("unresolved_destination");
  const auto& [reference, km] = *nearest;

  const date::time_zone* zone = nullptr;
  if (iana_zone_exists(reference.time_zone_id)) {
    try {
      zone = date::locate_zone(reference.time_zone_id);
    } catch (const std::exception&) {
      zone = nullptr;
    }
  }
  if (!zone) return unresolved("invalid_timezone");

  const auto now = std::chrono::floor<std::chrono::seconds>(now_utc.value_or(system_clock::now()));
  const auto offset = device_offset ? device_offset(now) : std::nullopt;
  if (!offset) return unresolved("missing_device_timezone");

  DestinationDateEvaluation result;
  result.device_date = iso_date(date::floor<date::days>(now + *offset));
  const auto destination_local = zone->to_local(now);
  result.destination_date =
      iso_date(date::sys_days(date::floor<date::days>(destination_local).time_since_epoch()));
  result.detected = true;
  result.warning = result.device_date != result.destination_date;
  result.destination_name = reference.name;
  result.destination_time_zone = reference.time_zone_id;
  result.distance_km = km;
  result.reason = result.warning ? "different_local_date" : "same_local_date";
  return result;
}

}  // namespace tarvolo
