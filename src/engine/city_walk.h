#pragma once
// City walks: the table of curated cities and the generator of a long walk
// through one of them. Generation keeps no state; every draw comes from the
// RandomSource it is given.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/random_source.h"
#include "engine/walk_limits.h"

namespace tarvolo {

// A walk shorter than this on the way out comes back by another way.
inline constexpr double CITY_WALK_TARGET_M = 36000.0;
inline constexpr double CITY_WALK_METERS_PER_DEGREE = 111000.0;

struct CityWalkHotspot {
  double lat = 0, lng = 0;
  std::string label;
};

// The file's table; on any failure prints the warning line and answers {}.
[[nodiscard]] nlohmann::ordered_json _load_city_walk_areas(const std::filesystem::path& file);

// The table every city-walk feature reads, installed once at start-up.
void install_city_walk_areas(nlohmann::ordered_json table);
[[nodiscard]] bool city_walk_areas_installed();
[[nodiscard]] std::shared_ptr<const nlohmann::ordered_json> CITY_WALK_AREAS();  // {} before install

// The usable hotspots of a city record: arrays whose first two elements are
// a valid coordinate; the third, when text, is the label.
[[nodiscard]] std::vector<CityWalkHotspot> city_walk_hotspots(const nlohmann::ordered_json& city);

// Intermediate points of one leg, a and b excluded.
[[nodiscard]] std::vector<Coordinates> _segment_points(const Coordinates& a, const Coordinates& b,
                                                       double wildness, RandomSource& random);

// A generated walk through one city.
struct CityWalk {
  std::string city;        // the city's name
  std::string zone;        // the outbound hotspots' labels in walking order, joined by " → "
  std::string zone_label;  // the city's label, or `zone`
  std::vector<Coordinates> points;  // the whole route, out and back
  Coordinates center;               // the mean of all points
  long long total_distance_m = 0;
  std::vector<std::string> hotspot_names;  // outbound, in walking order
  std::size_t kept_hotspots = 0;
  std::size_t total_hotspots = 0;
};

// The walk, or `error`, the user-facing reason there is none.
struct [[nodiscard]] CityWalkResult {
  std::optional<CityWalk> walk;
  std::string error;
};

CityWalkResult generate_city_walk(const nlohmann::ordered_json& areas, const std::string& city_key,
                                  RandomSource& random);

}  // namespace tarvolo
