/*
 * Checks one position fix against coordinate, accuracy and age limits, and turns a finished
 * capture wait into either a snapshot or a MacLocationError. validate_location_snapshot is the
 * Mac-labelled form of validate_location_snapshot_from. The other helpers convert a seconds time
 * stamp to milliseconds, reject a bad time-out argument and resolve a CaptureOutcome. Range and
 * format failures carry source-specific texts, while the accuracy and age failures share one text.
 */
#include <chrono>
#include <cmath>

#include "common/location_capture_rules.h"

namespace tarvolo {
namespace {

// Prefixes `rest` with the source's name text, so one message body serves both the Mac and the
// other computer.
std::string source_text(LocationSource source, const char* rest) {
  return std::string(source == LocationSource::mac ? "Mac " : "電腦") + rest;
}

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Checks run in a fixed order: finite numbers, then coordinate range, then accuracy, then age. The
// first failing check decides the message.
MacLocationSnapshot validate_location_snapshot_from(LocationSource source, double latitude,
                                                    double longitude, double accuracy_meters,
                                                    std::int64_t captured_at_ms,
                                                    double accuracy_limit_meters,
                                                    std::int64_t age_limit_ms,
                                                    std::optional<std::int64_t> now_ms) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || !std::isfinite(accuracy_meters)) {
    throw MacLocationError(source_text(source, "回傳的真實位置包含無效數值，請重新嘗試。"));
  }
  // Exactly (0, 0) is refused along with out-of-range values.
  if (latitude < -90.0 || latitude > 90.0 || longitude < -180.0 || longitude > 180.0 ||
      (latitude == 0.0 && longitude == 0.0)) {
    throw MacLocationError(source_text(source, "回傳的真實位置超出有效範圍，請重新嘗試。"));
  }
  // A negative accuracy is CoreLocation's mark of an invalid fix.
  if (accuracy_meters < 0.0 || accuracy_meters > accuracy_limit_meters) {
    throw MacLocationError(LOCATION_TOO_COARSE_MESSAGE);
  }
  // Example: now 100000 and captured 80000 gives an age of 20000, which passes a 30000 limit. A
  // capture time later than now gives a negative age and counts as expired.
  const std::int64_t now = now_ms.value_or(system_now_ms());
  std::int64_t age = 0;
  // A capture time so far off that the age does not fit is expired too.
  if (__builtin_sub_overflow(now, captured_at_ms, &age) || age < 0 || age > age_limit_ms) {
    throw MacLocationError(LOCATION_EXPIRED_MESSAGE);
  }
  return MacLocationSnapshot{latitude, longitude, accuracy_meters, captured_at_ms};
}

MacLocationSnapshot validate_location_snapshot(double latitude, double longitude,
                                               double accuracy_meters, std::int64_t captured_at_ms,
                                               double accuracy_limit_meters,
                                               std::int64_t age_limit_ms,
                                               std::optional<std::int64_t> now_ms) {
  return validate_location_snapshot_from(LocationSource::mac, latitude, longitude, accuracy_meters,
                                         captured_at_ms, accuracy_limit_meters, age_limit_ms,
                                         now_ms);
}

std::int64_t location_time_ms_from_seconds(double seconds, LocationSource source) {
  // Example: 12.3456 s becomes 12345.6, which is truncated to 12345 ms. Negative inputs truncate
  // toward zero.
  const double ms = std::trunc(seconds * 1000.0);
  // 2^63 is exactly representable; anything at or past it does not fit.
  if (!std::isfinite(ms) || ms >= 9223372036854775808.0 || ms < -9223372036854775808.0) {
    throw MacLocationError(source_text(source, "回傳的真實位置格式無效，請重新嘗試。"));
  }
  return static_cast<std::int64_t>(ms);
}

void check_location_timeout(double timeout_seconds) {
  if (!std::isfinite(timeout_seconds) || timeout_seconds <= 0.0) {
    throw std::invalid_argument(LOCATION_TIMEOUT_ARGUMENT_MESSAGE);
  }
}

// A time-out wins even if a snapshot was recorded. A recorded error message is preferred over the
// caller's generic texts in both failure branches.
MacLocationSnapshot finish_capture(const CaptureOutcome& outcome, std::string_view timeout_message,
                                   std::string_view failure_message) {
  if (outcome.timed_out) {
    throw MacLocationError(outcome.error_message ? *outcome.error_message
                                                 : std::string(timeout_message));
  }
  if (outcome.snapshot) return *outcome.snapshot;
  throw MacLocationError(outcome.error_message ? *outcome.error_message
                                               : std::string(failure_message));
}

}  // namespace tarvolo
