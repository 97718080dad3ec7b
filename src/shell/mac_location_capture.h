#pragma once
// This Mac's position through CoreLocation. CoreLocation is driven on the
// main thread, which must run the window's event loop; elsewhere the capture
// fails with its message.

#include <cstdint>

#include "common/location_capture_rules.h"

namespace tarvolo {

inline constexpr const char* MAC_LOCATION_UNSUPPORTED_MESSAGE = "此版本無法讀取 Mac 真實位置。";

// Throws MacLocationError with the reason, or std::invalid_argument for a
// time-out that is not a finite number above 0.
[[nodiscard]] MacLocationSnapshot capture_current_mac_location(double timeout_seconds,
                                                               double accuracy_limit_meters,
                                                               std::int64_t age_limit_ms);

class MacLocationCapture : public LocationCapture {
 public:
  [[nodiscard]] MacLocationSnapshot capture(double timeout_seconds, double accuracy_limit_meters,
                                            std::int64_t age_limit_ms) override {
    return capture_current_mac_location(timeout_seconds, accuracy_limit_meters, age_limit_ms);
  }
};

}  // namespace tarvolo
