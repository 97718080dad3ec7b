#pragma once
// What every platform's capture of this computer's position shares: the
// checks of one fix, the time-out argument and how a finished wait is told.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/location_capture.h"

namespace tarvolo {

inline constexpr const char* LOCATION_TIMEOUT_ARGUMENT_MESSAGE = "timeout_seconds 必須是正數。";
inline constexpr const char* LOCATION_TOO_COARSE_MESSAGE =
    "真實位置精度不足，請到窗邊或戶外後重試。";
inline constexpr const char* LOCATION_EXPIRED_MESSAGE = "真實位置已過期，請重新讀取後再試。";

// Whose fix is checked: the texts name the Mac there, the computer elsewhere.
enum class LocationSource { mac, computer };

// validate_location_snapshot with the texts of the given source.
[[nodiscard]] MacLocationSnapshot validate_location_snapshot_from(
    LocationSource source, double latitude, double longitude, double accuracy_meters,
    std::int64_t captured_at_ms, double accuracy_limit_meters, std::int64_t age_limit_ms,
    std::optional<std::int64_t> now_ms = std::nullopt);

// A fix's time in seconds since the epoch as whole milliseconds (fraction
// dropped); a value that is not finite or does not fit throws the format
// message.
[[nodiscard]] std::int64_t location_time_ms_from_seconds(double seconds, LocationSource source);

// Throws std::invalid_argument unless the time-out is a finite number above 0.
void check_location_timeout(double timeout_seconds);

// How a capture ends once its wait is over: the fix when one was accepted;
// else the last rejection or failure; else the time-out or generic text.
struct CaptureOutcome {
  bool timed_out = false;
  std::optional<MacLocationSnapshot> snapshot;
  std::optional<std::string> error_message;
};
[[nodiscard]] MacLocationSnapshot finish_capture(const CaptureOutcome& outcome,
                                                 std::string_view timeout_message,
                                                 std::string_view failure_message);

}  // namespace tarvolo
