#pragma once
// Coordinates and the limits of a walk, shared by the engine and its callers.

#include <cstddef>

namespace tarvolo {

struct Coordinates {
  double lat = 0, lng = 0;
};

inline constexpr double DEFAULT_WALK_SPEED_MPS = 5.0;
inline constexpr double MIN_WALK_SPEED_MPS = 0.3;
inline constexpr double MAX_WALK_SPEED_MPS = 30.0;
inline constexpr std::size_t MAX_WALK_POINTS = 50000;

}  // namespace tarvolo
