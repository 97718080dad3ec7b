#include "common/geo.h"

#include <algorithm>
#include <cmath>

namespace tarvolo {

double haversine_m(double lat1, double lng1, double lat2, double lng2, double radius) {
  constexpr double RAD = M_PI / 180.0;
  const double dlat = (lat2 - lat1) * RAD;
  const double dlng = (lng2 - lng1) * RAD;
  const double a =
      std::sin(dlat / 2) * std::sin(dlat / 2) +
      std::cos(lat1 * RAD) * std::cos(lat2 * RAD) * std::sin(dlng / 2) * std::sin(dlng / 2);
  return 2 * radius *
         std::atan2(std::sqrt(std::clamp(a, 0.0, 1.0)), std::sqrt(std::clamp(1 - a, 0.0, 1.0)));
}

}  // namespace tarvolo
