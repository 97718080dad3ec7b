#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/location_capture_rules.h"

namespace tarvolo {
namespace {

constexpr std::int64_t NOW = 1'760'000'000'000;
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
constexpr double INFINITE = std::numeric_limits<double>::infinity();

const std::string INVALID_NUMBER = "Mac 回傳的真實位置包含無效數值，請重新嘗試。";
const std::string OUT_OF_RANGE = "Mac 回傳的真實位置超出有效範圍，請重新嘗試。";
const std::string COARSE = "真實位置精度不足，請到窗邊或戶外後重試。";
const std::string EXPIRED = "真實位置已過期，請重新讀取後再試。";

std::string rejection(double lat, double lng, double accuracy, std::int64_t captured_at_ms,
                      LocationSource source = LocationSource::mac) {
  try {
    (void)validate_location_snapshot_from(source, lat, lng, accuracy, captured_at_ms, 500.0, 30000,
                                          NOW);
  } catch (const MacLocationError& error) {
    return error.what();
  }
  return "";
}

TEST(ValidateLocationSnapshot, RejectsEachBadFixWithItsMessageInOrder) {
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  const struct {
    double lat, lng, accuracy;
    std::int64_t captured_at_ms;
    const std::string& message;
  } cases[] = {
      {NOT_A_NUMBER, 121.5, 10.0, NOW, INVALID_NUMBER},
      {25.0, INFINITE, 10.0, NOW, INVALID_NUMBER},
      {25.0, 121.5, NOT_A_NUMBER, NOW, INVALID_NUMBER},
      {25.0, 121.5, -INFINITE, NOW, INVALID_NUMBER},
      // Non-finite values are reported before the range, the range before accuracy.
      {NOT_A_NUMBER, 500.0, 9999.0, 0, INVALID_NUMBER},
      {90.000001, 0.0, 10.0, NOW, OUT_OF_RANGE},
      {-90.000001, 0.0, 10.0, NOW, OUT_OF_RANGE},
      {0.0, 180.000001, 10.0, NOW, OUT_OF_RANGE},
      {0.0, -180.000001, 10.0, NOW, OUT_OF_RANGE},
      {0.0, 0.0, 10.0, NOW, OUT_OF_RANGE},
      {-0.0, 0.0, 10.0, NOW, OUT_OF_RANGE},
      {0.0, 0.0, 9999.0, 0, OUT_OF_RANGE},
      {25.0, 121.5, 500.000001, NOW, COARSE},
      {25.0, 121.5, -1.0, NOW, COARSE},
      {25.0, 121.5, 800.0, NOW - 40000, COARSE},
      {25.0, 121.5, 10.0, NOW - 30001, EXPIRED},
      {25.0, 121.5, 10.0, NOW - 31000, EXPIRED},
      {25.0, 121.5, 10.0, NOW + 1, EXPIRED},
      {25.0, 121.5, 10.0, MIN, EXPIRED},
      {25.0, 121.5, 10.0, MAX, EXPIRED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection(c.lat, c.lng, c.accuracy, c.captured_at_ms), c.message)
        << c.lat << "," << c.lng << " ±" << c.accuracy << " at " << c.captured_at_ms;
  }
}

TEST(ValidateLocationSnapshot, AcceptsTheExactLimits) {
  const struct {
    double lat, lng, accuracy;
    std::int64_t captured_at_ms;
  } cases[] = {
      {90.0, 180.0, 500.0, NOW - 30000},
      {-90.0, -180.0, 0.0, NOW},
      {0.0, 0.000001, 10.0, NOW},
      {25.033964, 121.564468, 35.5, NOW - 1},
  };
  for (const auto& c : cases) {
    const auto snapshot =
        validate_location_snapshot(c.lat, c.lng, c.accuracy, c.captured_at_ms, 500.0, 30000, NOW);
    EXPECT_EQ(snapshot.latitude, c.lat);
    EXPECT_EQ(snapshot.longitude, c.lng);
    EXPECT_EQ(snapshot.accuracy_meters, c.accuracy);
    EXPECT_EQ(snapshot.captured_at_ms, c.captured_at_ms);
  }
}

TEST(ValidateLocationSnapshot, UsesTheGivenLimitsAndTheClockWhenNoTimeIsGiven) {
  EXPECT_THROW((void)validate_location_snapshot(25.0, 121.5, 60.0, NOW, 50.0, 30000, NOW),
               MacLocationError);
  EXPECT_THROW((void)validate_location_snapshot(25.0, 121.5, 10.0, NOW - 1001, 500.0, 1000, NOW),
               MacLocationError);
  // Without a time the system clock decides: a fix from 2025 is long expired.
  EXPECT_THROW((void)validate_location_snapshot(25.0, 121.5, 10.0, NOW, 500.0, 30000),
               MacLocationError);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_EQ(validate_location_snapshot(25.0, 121.5, 10.0, now - 5, 500.0, 30000).captured_at_ms,
            now - 5);
}

TEST(ValidateLocationSnapshot, NamesTheComputerOffTheMac) {
  EXPECT_EQ(rejection(NOT_A_NUMBER, 0, 0, NOW, LocationSource::computer),
            "電腦回傳的真實位置包含無效數值，請重新嘗試。");
  EXPECT_EQ(rejection(0, 0, 0, NOW, LocationSource::computer),
            "電腦回傳的真實位置超出有效範圍，請重新嘗試。");
  EXPECT_EQ(rejection(1, 1, 501, NOW, LocationSource::computer), COARSE);
}

TEST(LocationTime, TruncatesSecondsToMillisecondsAndRejectsWhatDoesNotFit) {
  EXPECT_EQ(location_time_ms_from_seconds(1760000000.1239, LocationSource::mac), 1760000000123);
  EXPECT_EQ(location_time_ms_from_seconds(-0.0019, LocationSource::mac), -1);
  for (const double bad : {NOT_A_NUMBER, INFINITE, -INFINITE, 1e17, -1e17}) {
    try {
      (void)location_time_ms_from_seconds(bad, LocationSource::mac);
      ADD_FAILURE() << bad;
    } catch (const MacLocationError& error) {
      EXPECT_STREQ(error.what(), "Mac 回傳的真實位置格式無效，請重新嘗試。");
    }
  }
}

TEST(LocationTimeout, MustBeAFinitePositiveNumber) {
  for (const double bad : {0.0, -1.0, -0.0, NOT_A_NUMBER, INFINITE}) {
    try {
      check_location_timeout(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "timeout_seconds 必須是正數。");
    }
  }
  EXPECT_NO_THROW(check_location_timeout(0.001));
}

TEST(FinishCapture, PrefersTheFixThenTheLastReasonThenTheFallbackText) {
  const MacLocationSnapshot fix{25.0, 121.5, 10.0, NOW};
  const auto message = [](const CaptureOutcome& outcome) -> std::string {
    try {
      (void)finish_capture(outcome, "timeout", "failure");
    } catch (const MacLocationError& error) {
      return error.what();
    }
    return "fix";
  };
  EXPECT_EQ(message({false, fix, std::nullopt}), "fix");
  EXPECT_EQ(message({false, fix, COARSE}), "fix");
  EXPECT_EQ(message({true, std::nullopt, COARSE}), COARSE);
  EXPECT_EQ(message({true, std::nullopt, std::nullopt}), "timeout");
  EXPECT_EQ(message({true, fix, std::nullopt}), "timeout");
  EXPECT_EQ(message({false, std::nullopt, "denied"}), "denied");
  EXPECT_EQ(message({false, std::nullopt, std::nullopt}), "failure");
}

}  // namespace
}  // namespace tarvolo
