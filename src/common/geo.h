#pragma once

namespace tarvolo {

inline constexpr double kEarthRadiusMeters = 6371000.0;

// Great-circle distance in metres by the haversine formula.
[[nodiscard]] double haversine_m(double lat1, double lng1, double lat2, double lng2,
                                 double radius = kEarthRadiusMeters);

}  // namespace tarvolo
