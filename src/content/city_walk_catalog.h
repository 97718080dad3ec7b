#pragma once
// What the city-walk and event-route endpoints answer from the city-walk
// areas table: the city lists with their local clocks, the categories, the
// presets, and the event-route generator.

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/random_source.h"

namespace tarvolo {

struct CityWalkCategory {
  std::string id, label, icon, kind;
  long long order = 0;
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

[[nodiscard]] const std::vector<CityWalkCategory>& default_city_walk_categories();

// From the theme-park file's `cityWalkCategories`; the defaults when the key
// is absent, the payload is not an object, or no entry survives. Sorted.
[[nodiscard]] std::vector<CityWalkCategory> city_walk_categories(
    const nlohmann::ordered_json& theme_park_file);

// Category id -> number of cities, for the categories of kind "city".
[[nodiscard]] nlohmann::ordered_json city_walk_category_totals(
    const std::vector<CityWalkCategory>& categories, const nlohmann::ordered_json& cities);

// City key -> {name, label, category, countryCode, tz, localHour, localMinute,
// localDate, hotspotCount} at `now`.
[[nodiscard]] nlohmann::ordered_json city_walk_availability(
    const nlohmann::ordered_json& cities, std::chrono::system_clock::time_point now);
// [{key, name, label, category, countryCode, tz, hotspot_count}] in table order.
[[nodiscard]] nlohmann::ordered_json city_walk_city_list(const nlohmann::ordered_json& cities);
// City key -> {name, label, category, countryCode, tz}.
[[nodiscard]] nlohmann::ordered_json city_walk_region(const nlohmann::ordered_json& cities);

[[nodiscard]] const nlohmann::ordered_json& SPEED_PRESETS();  // [{name, speed, icon}]
[[nodiscard]] const nlohmann::ordered_json&
EVENT_ROUTE_PRESETS();  // [{key, label, duration_min, speed}]

extern const std::vector<std::string> _WATER_KEYWORDS_ROUTE;
[[nodiscard]] bool _is_watery(const std::string& name);

inline constexpr double EVENT_ROUTE_MIN_TARGET_M = 200.0;
inline constexpr double EVENT_ROUTE_MAX_TARGET_M = 1e12;
inline constexpr double EVENT_ROUTE_STEP_M = 100.0;
inline constexpr double EVENT_ROUTE_JITTER_DEG = 0.00001;

// A city key the catalog does not hold; what() is the user-facing message.
class UnknownCityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The route pack (name, city, points, ...). Throws UnknownCityError.
[[nodiscard]] nlohmann::ordered_json _generate_event_route(const nlohmann::ordered_json& cities,
                                                           const std::string& city_key,
                                                           long long duration_min, double speed,
                                                           bool loop, RandomSource& random);

}  // namespace tarvolo
