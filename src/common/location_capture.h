#pragma once
// The computer's own position, taken once on request for the home-return
// mode. The fix goes to the caller only: never stored, never logged.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarvolo {

struct MacLocationSnapshot {
  double latitude = 0.0;
  double longitude = 0.0;
  double accuracy_meters = 0.0;
  std::int64_t captured_at_ms = 0;  // milliseconds since the Unix epoch
};

// The message is user-facing and shown unchanged.
class MacLocationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr double LOCATION_CAPTURE_TIMEOUT_SECONDS = 15.0;
inline constexpr double LOCATION_CAPTURE_MAX_ACCURACY_METERS = 500.0;
inline constexpr std::int64_t LOCATION_CAPTURE_MAX_AGE_MS = 30000;

// One fresh fix of this computer's position; the system service behind it
// differs per platform. Throws MacLocationError with the reason.
class LocationCapture {
 public:
  virtual ~LocationCapture() = default;
  [[nodiscard]] virtual MacLocationSnapshot capture(double timeout_seconds,
                                                    double accuracy_limit_meters,
                                                    std::int64_t age_limit_ms) = 0;
};

// Pure check of one fix against the limits; `now_ms` defaults to the clock.
[[nodiscard]] MacLocationSnapshot validate_location_snapshot(
    double latitude, double longitude, double accuracy_meters, std::int64_t captured_at_ms,
    double accuracy_limit_meters, std::int64_t age_limit_ms,
    std::optional<std::int64_t> now_ms = std::nullopt);

}  // namespace tarvolo
