#pragma once
// Theme parks: the catalog, the same-day rule shared with the dice, and the
// loop generated from a park's verified footpath network.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvolo {

// A park network that cannot give a loop; the message is safe to show.
class ParkRouteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ParkPoint {
  double lat = 0, lng = 0;
};

// Uniform index in [0, count); count is never 0. Tests pass a scripted one.
using ParkPick = std::function<std::size_t(std::size_t count)>;

inline constexpr double PARK_ROUTE_SPACING_M = 70.0;
inline constexpr std::size_t PARK_MIN_NETWORK_NODES = 20;

// The catalog at `path`, read afresh; a missing file is an empty catalog.
// A file that exists but cannot be read or parsed throws.
[[nodiscard]] nlohmann::ordered_json _load_theme_parks(const std::filesystem::path& path);

// Whether the user's and the park's calendars agree at `now`; offsets in hours.
[[nodiscard]] bool _is_same_day(
    double park_offset, double user_offset,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A user offset as the requests give it: a decimal number truncated toward
// zero to whole hours; nothing when it is not a finite number.
[[nodiscard]] std::optional<int> whole_hour_offset(const nlohmann::ordered_json* value);

// A park's own offset for the same-day rule: `tz` when it is a number, 0 when
// absent; nothing when it is something else.
[[nodiscard]] std::optional<double> park_offset(const nlohmann::ordered_json& park);

// Node indexes from start to goal along the shortest path; empty when there is none.
[[nodiscard]] std::vector<std::size_t> _shortest_park_path(
    const std::vector<ParkPoint>& nodes, const std::vector<std::vector<std::size_t>>& adjacency,
    std::size_t start, std::size_t goal);

// Points `spacing` metres apart along the route, closed on its first point,
// rounded to 7 decimals. Throws ParkRouteError.
[[nodiscard]] std::vector<ParkPoint> _resample_closed_route(const std::vector<ParkPoint>& points,
                                                            double spacing = PARK_ROUTE_SPACING_M);

// A fresh loop over the park's footpath network. Throws ParkRouteError.
[[nodiscard]] std::vector<ParkPoint> _park_network_route(const nlohmann::ordered_json& park,
                                                         const ParkPick& pick);

// The anchor count for a network of `node_count` nodes.
[[nodiscard]] std::size_t park_anchor_count(std::size_t node_count);

// A uniform pick from a fast generator seeded from the system.
[[nodiscard]] ParkPick default_park_pick();

}  // namespace tarvolo
