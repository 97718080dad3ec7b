#pragma once
// Input checks shared by the endpoint groups.

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "engine/walk_limits.h"

namespace tarvolo::api {

using Json = nlohmann::ordered_json;

using ::tarvolo::Coordinates;
using ::tarvolo::DEFAULT_WALK_SPEED_MPS;
using ::tarvolo::MAX_WALK_POINTS;
using ::tarvolo::MAX_WALK_SPEED_MPS;
using ::tarvolo::MIN_WALK_SPEED_MPS;
inline constexpr std::size_t MAX_LOCATION_LABEL_CHARS = 160;
inline constexpr int NATIVE_LOCATION_WINDOW_SECONDS = 15;

// Refused input; endpoints answer 400 with the message. The engine's own
// refusals are the same type.
using InvalidInput = ::tarvolo::InvalidValue;

struct WalkRequest {
  std::vector<Coordinates> points;
  double speed = DEFAULT_WALK_SPEED_MPS;
  bool loop = false;
};

// JSON numbers, booleans and texts holding a decimal number; nothing otherwise.
[[nodiscard]] std::optional<double> to_number(const Json* value);

[[nodiscard]] Coordinates _parse_coordinates(const Json* lat_value, const Json* lng_value);
[[nodiscard]] WalkRequest _parse_walk_request(const Json& data);

// Member lookup that treats anything but an object as empty.
[[nodiscard]] const Json* member(const Json& object, const char* key);

}  // namespace tarvolo::api
