#pragma once
// The home-return endpoints: the user's real position, the cities whose clock
// shows the user's offset, and the engine's worker behind them.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_frame.h"
#include "engine/walk_limits.h"

namespace tarvolo {
class RandomSource;
}  // namespace tarvolo

namespace tarvolo::api {

class ApiApp;

inline constexpr std::array<std::string_view, 7> RUVO_BLOCKED_COUNTRY_CODES = {
    "BY", "CN", "CU", "IR", "KP", "RU", "SY"};
inline constexpr std::int64_t RUVO_HOME_MAX_AGE_MS = 30000;
inline constexpr double RUVO_HOME_MAX_ACCURACY_METERS = 500.0;
inline constexpr double RUVO_CAPTURE_TIMEOUT_S = 15.0;
inline constexpr long long RUVO_DEFAULT_INTERVAL_S = 20;

struct RuvoCity {
  std::string name;
  std::vector<Coordinates> points;
};

// The home point {lat, lng, label} from the four home fields, checked against
// `now_ms` (milliseconds since the epoch). Throws InvalidInput with the reason.
[[nodiscard]] Json _parse_ruvo_home_location(const Json& data, std::int64_t now_ms);

// Cities of the table whose zone shows `offset_hours` at `now`, in table order.
[[nodiscard]] std::vector<RuvoCity> _ruvo_collect_same_timezone_cities(
    const Json& cities, double offset_hours, std::chrono::system_clock::time_point now);

// A target [lat, lng, label] among those cities; throws when there is none.
[[nodiscard]] Json _ruvo_pick_city_location(const Json& cities, double offset_hours,
                                            std::chrono::system_clock::time_point now,
                                            RandomSource& random);

void register_ruvo_routes(Router& router, ApiApp& app);

}  // namespace tarvolo::api
