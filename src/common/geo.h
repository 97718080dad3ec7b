#pragma once

namespace tarvolo {

inline constexpr double EARTH_RADIUS_METERS = 6371000.0;

// Great-circle distance in metres by the haversine formula.
[[nodiscard]] double haversine_m(double lat1, double lng1, double lat2, double lng2,
                                 double radius = EARTH_RADIUS_METERS);

}  // namespace tarvolo
