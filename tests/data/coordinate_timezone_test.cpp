// Destination date check against the city-walk areas' zones.

#include "data/coordinate_timezone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

system_clock::time_point utc(long long epoch_seconds) {
  return system_clock::time_point(seconds(epoch_seconds));
}
// Gives the same UTC offset, in seconds, for every instant.
DeviceUtcOffset fixed_offset(int hours) {
  return [hours](system_clock::time_point) { return std::optional<seconds>(hours * 3600); };
}

Json area(const char* name, const char* zone, Json hotspots) {
  return Json{{"name", name}, {"timeZone", zone}, {"hotspots", std::move(hotspots)}};
}

// A point `km` due north of (0, lng) along the meridian.
double lat_at_km(double km) { return km / (EARTH_RADIUS_KM * M_PI / 180.0); }

TEST(DestinationDate, CentresAndReferencesSkipWhatIsUnusable) {
  // The New York area keeps only its first two hotspots: the trailing label is ignored, while a
  // bool, a bare string and latitude 95 are skipped. Its centre is their mean, (40.5, -73.5).
  // Areas with a blank zone, text coordinates or no hotspot array yield nothing, the plain-text
  // entry is skipped, and a missing name falls back to the key.
  const Json cities{
      {"nyc", area("紐約", " America/New_York ",
                   Json::array({Json{40.0, -74.0, "a"}, Json{41.0, -73.0, "b"}, Json{true, 1.0},
                                "x", Json{95.0, 0.0}}))},
      {"blank", area("B", "  ", Json::array({Json{0.0, 0.0}}))},
      {"bad_spots", area("C", "UTC", Json::array({Json{"1", "2"}}))},
      {"not_array", area("D", "UTC", "1,2")},
      {"nameless", Json{{"timeZone", "UTC"}, {"hotspots", Json::array({Json{1.0, 1.0}})}}},
      {"text", "not an object"}};
  const auto refs = build_city_time_zone_references(cities);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].name, "紐約");
  EXPECT_EQ(refs[0].time_zone_id, "America/New_York");
  EXPECT_DOUBLE_EQ(refs[0].latitude, 40.5);
  EXPECT_DOUBLE_EQ(refs[0].longitude, -73.5);
  EXPECT_EQ(refs[1].name, "nameless");
}

TEST(DestinationDate, NearestReferenceWithinRange) {
  // Both references sit at (0, 0), so only their order can decide between them.
  const std::vector<CityTimeZoneReference> refs{{"first", "UTC", 0, 0}, {"second", "UTC", 0, 0}};
  // lat_at_km(900) lies exactly 900 km north along the meridian, equal to the range given, and
  // that still counts as within range.
  const auto exact = find_nearest_time_zone_reference(lat_at_km(900), 0, refs, 900.0);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->first.name, "first") << "a tie goes to the earlier area";
  EXPECT_NEAR(exact->second, 900.0, 1e-9);
  // 950 km lies outside the default range.
  EXPECT_FALSE(find_nearest_time_zone_reference(lat_at_km(950), 0, refs));
  // A range of zero finds nothing, even at distance zero.
  EXPECT_FALSE(find_nearest_time_zone_reference(0, 0, refs, 0.0));
  EXPECT_FALSE(find_nearest_time_zone_reference(0, 0, {}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A latitude past 90, a longitude past 180, NaN and infinity each give no match.
  for (const auto& [lat, lng] :
       std::vector<std::pair<double, double>>{{91, 0}, {0, 181}, {nan, 0}, {0, INFINITY}})
    EXPECT_FALSE(find_nearest_time_zone_reference(lat, lng, refs)) << lat << "," << lng;
}

TEST(DestinationDate, ComparesTheCalendarDates) {
  // The broken area lists the Sydney point itself, so it is nearest there at distance zero, ahead
  // of syd about a degree away.
  const Json cities{
      {"nyc", area("紐約", "America/New_York", Json::array({Json{40.7128, -74.006}}))},
      {"broken",
       area("壞", "Mars/Olympus", Json::array({Json{-33.87, 151.2}, Json{-33.87, 151.2}}))},
      {"syd", area("雪梨", "Australia/Sydney", Json::array({Json{-33.0, 151.0}}))}};
  // 2026-12-15 15:30 UTC is 23:30 in UTC+8 and 10:30 in New York.
  const auto late =
      evaluate_destination_date(40.75, -73.99, cities, utc(1797348600), fixed_offset(8));
  // Both clocks show the same calendar date, so the destination is detected without a warning.
  EXPECT_TRUE(late.detected);
  EXPECT_FALSE(late.warning);
  EXPECT_EQ(late.reason, "same_local_date");
  // 2026-12-16 00:30 UTC: 08:30 on the 16th in UTC+8, 19:30 on the 15th in New York.
  const auto next =
      evaluate_destination_date(40.75, -73.99, cities, utc(1797381000), fixed_offset(8));
  EXPECT_EQ(next.to_dict(), (Json{{"detected", true},
                                  {"warning", true},
                                  {"destination_name", "紐約"},
                                  {"destination_time_zone", "America/New_York"},
                                  {"device_date", "2026-12-16"},
                                  {"destination_date", "2026-12-15"},
                                  {"distance_km", std::round(next.distance_km.value() * 10) / 10},
                                  {"reason", "different_local_date"}}));
  // The distance runs from (40.75, -73.99) to the single New York hotspot, which is more than a
  // kilometre away.
  EXPECT_GT(*next.distance_km, 1.0);

  // The nearest zone is unknown: no fallback to the next area.
  const auto broken =
      evaluate_destination_date(-33.87, 151.2, cities, utc(1797381000), fixed_offset(8));
  EXPECT_EQ(broken.reason, "invalid_timezone");
  EXPECT_FALSE(broken.detected);
  EXPECT_EQ(broken.to_dict()["distance_km"], nullptr);

  // An offset function that returns no value gives missing_device_timezone.
  const auto no_zone =
      evaluate_destination_date(40.7, -74.0, cities, utc(1797381000),
                                [](system_clock::time_point) { return std::optional<seconds>(); });
  EXPECT_EQ(no_zone.reason, "missing_device_timezone");
  // These calls pass no clock or offset function; (0, 0) is too far from every area, and latitude
  // 91 is out of range.
  EXPECT_EQ(evaluate_destination_date(0, 0, cities).reason, "unresolved_destination");
  EXPECT_EQ(evaluate_destination_date(91, 0, cities).reason, "unresolved_destination");

  // Time-zone names are never paths.
  const Json sneaky{{"x", area("X", "../../etc/passwd", Json::array({Json{1.0, 1.0}}))}};
  // A zone id that names a relative path is treated as an invalid zone.
  EXPECT_EQ(evaluate_destination_date(1, 1, sneaky).reason, "invalid_timezone");
}

TEST(DestinationDate, DistanceIsWrittenWithOneDecimal) {
  DestinationDateEvaluation evaluation;
  evaluation.distance_km = 12.34;
  // 12.34 is written as 12.3, and a default-constructed evaluation reports "unresolved".
  EXPECT_EQ(evaluation.to_dict()["distance_km"], 12.3);
  EXPECT_EQ(DestinationDateEvaluation{}.to_dict()["reason"], "unresolved");
}

}  // namespace
}  // namespace tarvolo
