#pragma once
// Rounding to the nearest whole number, a half going to the even neighbour.

#include <cfenv>
#include <cmath>

namespace tarvolo {

[[nodiscard]] inline double round_half_even(double value) {
  // nearbyint follows the rounding mode, which nothing in this program changes.
  return std::nearbyint(value);
}

// To `places` decimals, a half (as the double holds it) to the even neighbour.
[[nodiscard]] inline double round_half_even(double value, int places) {
  const double scale = std::pow(10.0, places);
  return std::nearbyint(value * scale) / scale;
}

}  // namespace tarvolo
