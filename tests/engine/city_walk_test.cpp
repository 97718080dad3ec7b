// The city-walk generator and its leg shapes, with scripted draws.

#include "engine/city_walk.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/geo.h"
#include "fakes/scripted_random.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using test::ScriptedRandom;

// A point `metres` north of `from`.
Coordinates north(const Coordinates& from, double metres) {
  // Converts metres to degrees of latitude at 111195 m per degree and leaves the longitude alone,
  // so the result lies due north; tests use it to set leg lengths such as 150 m or 2 km.
  return {from.lat + metres / 111195.0, from.lng};
}

// Distance in degrees from p to the line through a and b.
double off_line(const Coordinates& p, const Coordinates& a, const Coordinates& b) {
  // Treats degrees as flat x/y values: the cross product of b - a with p - a, divided by the
  // length of b - a, gives the perpendicular distance from p to the line.
  const double dx = b.lat - a.lat, dy = b.lng - a.lng;
  return std::fabs(dx * (p.lng - a.lng) - dy * (p.lat - a.lat)) / std::hypot(dx, dy);
}

const Coordinates A{25.0330, 121.5654};

// Draws of a loop leg of about 2 km: shape, radius, ten centred jitter draws
// on the way to the centre, then the circle's count, start angle and sense.
std::vector<double> loop_script(double radius, double count, double start, double sense) {
  // 0.90 is the draw that selects the loop shape in these tests; the ten 0.5 values come before
  // the circle draws, so count, start and sense are read only after them.
  std::vector<double> script{0.90, radius};
  script.insert(script.end(), 10, 0.5);
  script.insert(script.end(), {count, start, sense});
  return script;
}

// A 150 m leg is under 200 m, so no shape is drawn and exactly three points sit at a quarter, a
// half and three quarters of the way; the draws 0.0 and 0.999999 push the jitter to both of its
// ends, and every point must still lie within 0.00015 degrees of the line and of its even spacing.
TEST(CitySegmentPoints, ShortLegIsStraightWithJitterBoundedByItsLength) {
  const Coordinates b = north(A, 150);
  for (const double draw : {0.0, 0.999999}) {
    // With no scripted values each draw returns the fallback `draw`, so both jitter draws of a
    // point take the same extreme.
    ScriptedRandom random({}, draw);
    const auto points = _segment_points(A, b, 1.0, random);
    ASSERT_EQ(points.size(), 3u);
    for (std::size_t k = 0; k < points.size(); ++k) {
      EXPECT_LE(off_line(points[k], A, b), 0.00015 + 1e-12);
      // For k = 0, 1, 2 the expected latitude is A plus (k + 1)/4 of the way; the extra 1e-12
      // absorbs floating rounding at the bound.
      EXPECT_NEAR(points[k].lat, A.lat + (b.lat - A.lat) * (k + 1) / 4.0, 0.00015 + 1e-12);
    }
    // Three points at two jitter draws each make six.
    EXPECT_EQ(random.draws(), 6u) << "no shape draw below 200 m, two jitter draws a point";
  }
}

// A leg of zero length bounds the jitter at zero, so even a 0.9 draw must leave all three points
// exactly on A.
TEST(CitySegmentPoints, IdenticalHotspotsGiveThreeCopies) {
  ScriptedRandom random({}, 0.9);
  const auto points = _segment_points(A, A, 1.0, random);
  ASSERT_EQ(points.size(), 3u);
  for (const auto& p : points) {
    EXPECT_EQ(p.lat, A.lat);
    EXPECT_EQ(p.lng, A.lng);
  }
}

TEST(CitySegmentPoints, EachShapeOfALongLegHasItsPointCount) {
  const Coordinates b = north(A, 2000);
  struct Case {
    const char* shape;
    std::vector<double> script;
    std::size_t count;
  };
  const Case cases[] = {
      {"straight", {0.10}, 15},
      {"s-curve", {0.40}, 15},
      {"detour", {0.70}, 15},
      // Loop: n = 4 + floor(u * 3) for u = 0.0, 0.5, 0.9.
      {"loop n=4", loop_script(0.5, 0.0, 0.5, 0.5), 10 + 4},
      {"loop n=5", loop_script(0.5, 0.5, 0.5, 0.5), 10 + 5},
      {"loop n=6", loop_script(0.5, 0.9, 0.5, 0.5), 10 + 6},
  };
  for (const auto& c : cases) {
    // A fresh random per case, so leftover draws of one case never feed the next.
    ScriptedRandom random(c.script);
    EXPECT_EQ(_segment_points(A, b, 1.0, random).size(), c.count) << c.shape;
  }
}

TEST(CitySegmentPoints, CurvesFollowTheirGeometryExactly) {
  // Centre draws (0.5) make every jitter zero.
  const Coordinates b{A.lat + 0.018, A.lng};  // due north: p = (0, 1) after scaling, i.e. east
  {
    // S-curve: amplitude 100 + 200 * 0.25 = 150 m, side +1 (u = 0.5).
    ScriptedRandom random({0.40, 0.25, 0.5});
    // The 15 points sit at (k + 1)/16 of the way, so point 7 is the midpoint, at latitude +0.009.
    const auto points = _segment_points(A, b, 1.0, random);
    ASSERT_EQ(points.size(), 15u);
    EXPECT_NEAR(points[7].lat, A.lat + 0.009, 1e-12);
    // At the midpoint the sine factor sin(pi * 8/16) is 1, so the full 150 m amplitude appears,
    // converted at 111000 m per degree.
    EXPECT_NEAR(points[7].lng, A.lng + 150.0 / 111000.0, 1e-12);
    // Point 0 is at fraction 1/16, so its offset is 150 m times sin(pi/16), about 29 m.
    EXPECT_NEAR(points[0].lng, A.lng + 150.0 / 111000.0 * std::sin(M_PI / 16), 1e-12);
  }
  {
    // Detour: reach 200 + 200 * 0.5 = 300 m, side -1 (u = 0.2); the turning point is in the middle.
    ScriptedRandom random({0.70, 0.5, 0.2});
    const auto points = _segment_points(A, b, 1.0, random);
    ASSERT_EQ(points.size(), 15u);
    EXPECT_NEAR(points[7].lat, A.lat + 0.009, 1e-12);
    // Side -1 puts the 300 m reach to the west, at the same midpoint latitude.
    EXPECT_NEAR(points[7].lng, A.lng - 300.0 / 111000.0, 1e-12);
  }
  {
    // Loop of 4 around the midpoint, radius 80 m, start angle 0, turning +1.
    ScriptedRandom random(loop_script(0.0, 0.0, 0.0, 0.9));
    // Radius draw 0.0 gives 80 m, count draw 0.0 gives 4 circle points, start draw 0.0 gives angle
    // 0, and sense draw 0.9 turns +1.
    const auto points = _segment_points(A, b, 1.0, random);
    // 14 is ten points off the circle plus four on it; index 5 is the first circle point.
    ASSERT_EQ(points.size(), 14u);
    const double r = 80.0 / 111000.0;
    const Coordinates c{A.lat + 0.009, A.lng};
    // Angle 0 lies east of the centre (lng + r) and angle pi/2 lies north (lat + r), so sense +1
    // turns counter-clockwise on the map.
    EXPECT_NEAR(points[5].lat, c.lat, 1e-12);  // angle 0
    EXPECT_NEAR(points[5].lng, c.lng + r, 1e-12);
    EXPECT_NEAR(points[6].lat, c.lat + r, 1e-12);  // angle pi/2
    EXPECT_NEAR(points[6].lng, c.lng, 1e-12);
  }
}

// Builds a city record whose hotspots are [lat, lng, label] arrays; `update` lets `extra` add keys
// or overwrite the name and the hotspots.
Json city(std::vector<std::tuple<double, double, std::string>> hotspots,
          Json extra = Json::object()) {
  Json record{{"name", "測試市"}, {"hotspots", Json::array()}};
  for (const auto& [lat, lng, label] : hotspots)
    record["hotspots"].push_back(Json{lat, lng, label});
  record.update(extra);
  return record;
}

TEST(CityWalkGenerator, RefusesUnknownCitiesAndTooFewHotspots) {
  // "one" has a single hotspot, "empty" has no keys at all, and "nameless" has a hotspot but no
  // name.
  const Json areas{{"one", city({{25.0, 121.0, "A"}})},
                   {"empty", Json::object()},
                   {"nameless", Json{{"hotspots", Json::array({Json{25.0, 121.0, "A"}})}}}};
  ScriptedRandom random;
  struct Case {
    const char* key;
    const char* error;
  } cases[] = {{"atlantis", "未知的城市: atlantis"},
               {"empty", "未知的城市: empty"},
               {"one", "測試市 的散步節點不足"},
               {"nameless", "nameless 的散步節點不足"}};
  // An unknown key and a record without hotspots are both unknown cities; too few hotspots names
  // the city by its "name", or by its key when the record has none.
  for (const auto& c : cases) {
    const CityWalkResult r = generate_city_walk(areas, c.key, random);
    EXPECT_FALSE(r.walk) << c.key;
    EXPECT_EQ(r.error, c.error) << c.key;
  }
  // An areas table that is not an object finds no city.
  EXPECT_EQ(generate_city_walk(Json::array(), "x", random).error, "未知的城市: x");
}

TEST(CityWalkGenerator, ThreeHotspotsOutAndBackStopsOnceTheDistanceIsMadeUp) {
  // 10 km apart in a line: about 20 km out, so the way back passes C -> B and
  // B -> A and stops after the second leg without reaching A.
  const Coordinates a{25.0, 121.5}, b = north(a, 10000), c = north(b, 10000);
  const Json areas{{"line", city({{a.lat, a.lng, "A"}, {b.lat, b.lng, "B"}, {c.lat, c.lng, "C"}},
                                 Json{{"label", "一條線"}})}};
  // Every draw is 0.5, which keeps the hotspot order and gives S-curve legs with zero jitter.
  ScriptedRandom random;  // 0.5 throughout: S-curves to the east, no jitter, no reversal
  const CityWalkResult r = generate_city_walk(areas, "line", random);
  ASSERT_TRUE(r.walk) << r.error;
  const CityWalk& walk = *r.walk;
  EXPECT_EQ(walk.city, "測試市");
  EXPECT_EQ(walk.zone, "A → B → C");
  EXPECT_EQ(walk.zone_label, "一條線");
  EXPECT_EQ(walk.hotspot_names, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(walk.kept_hotspots, 3u);
  EXPECT_EQ(walk.total_hotspots, 3u);
  const std::vector<Coordinates>& points = walk.points;
  // Out: A, 15 curve points, B, 15, C make 33. Back: C again, 15, B, 15 make 32, which already
  // covers the distance, so A is never appended.
  ASSERT_EQ(points.size(), 33u + 32u);
  auto at = [&](std::size_t i) { return std::pair{points[i].lat, points[i].lng}; };
  EXPECT_EQ(at(0), std::pair(a.lat, a.lng));
  EXPECT_EQ(at(32), std::pair(c.lat, c.lng));
  EXPECT_EQ(at(33), at(32)) << "the way back starts at C, moved by a zero offset";
  EXPECT_NE(points.back().lat, a.lat);

  // Recomputes the route length with haversine over consecutive points, and the centre as the mean
  // of all 65 points; the walk must report the rounded length and this mean.
  double total = 0, lat = 0, lng = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    lat += points[i].lat;
    lng += points[i].lng;
    if (i) total += haversine_m(points[i - 1].lat, points[i - 1].lng, points[i].lat, points[i].lng);
  }
  EXPECT_EQ(walk.total_distance_m, std::llround(total));
  EXPECT_NEAR(walk.center.lat, lat / 65, 1e-12);
  EXPECT_NEAR(walk.center.lng, lng / 65, 1e-12);
}

// 40 km in one leg is already enough distance, so the walk is that leg alone: 17 is start, 15
// straight points and end. A first draw below 0.5 reverses the hotspot order, and 0.8 keeps it.
TEST(CityWalkGenerator, TwoHotspotsKeepBothAndALongWayOutHasNoWayBack) {
  const Coordinates a{25.0, 121.5}, b = north(a, 40000);
  const Json areas{{"long", city({{a.lat, a.lng, "A"}, {b.lat, b.lng, "B"}})}};
  for (const double reverse_draw : {0.2, 0.8}) {
    ScriptedRandom random({reverse_draw, 0.1});  // then a straight leg
    const CityWalkResult r = generate_city_walk(areas, "long", random);
    ASSERT_TRUE(r.walk) << r.error;
    EXPECT_EQ(r.walk->points.size(), 17u);
    EXPECT_EQ(r.walk->kept_hotspots, 2u);
    EXPECT_EQ(r.walk->zone, reverse_draw < 0.5 ? "B → A" : "A → B");
    // Without a "label" key the label falls back to the zone text.
    EXPECT_EQ(r.walk->zone_label, r.walk->zone);
    EXPECT_EQ(r.walk->points.back().lat, reverse_draw < 0.5 ? a.lat : b.lat);
  }
}

TEST(CityWalkGenerator, KeepCountRoundsAHalfToEven) {
  // Ten hotspots and a ratio of 0.65: 6.5 hotspots keep 6, not 7.
  std::vector<std::tuple<double, double, std::string>> spots;
  for (int i = 0; i < 10; ++i)
    spots.emplace_back(25.0 + i * 0.05, 121.5, std::string(1, static_cast<char>('A' + i)));
  const Json areas{{"ten", city(spots)}};
  ScriptedRandom random({0.0});
  const CityWalkResult r = generate_city_walk(areas, "ten", random);
  ASSERT_TRUE(r.walk) << r.error;
  // 6.5 rounds to the even 6; rounding half up would give 7.
  EXPECT_EQ(r.walk->kept_hotspots, 6u);
  EXPECT_EQ(r.walk->total_hotspots, 10u);
  // Kept hotspots stay in file order (or its reverse).
  const std::vector<std::string>& names = r.walk->hotspot_names;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()) ||
              std::is_sorted(names.rbegin(), names.rend()));
}

// A string entry, a boolean latitude and latitude 95 are each skipped, so only A and B count
// toward total_hotspots and the walk still builds from those two.
TEST(CityWalkGenerator, MalformedHotspotsAreLeftOut) {
  Json record = city({{25.0, 121.5, "A"}, {25.01, 121.5, "B"}});
  record["hotspots"].push_back("not a hotspot");
  record["hotspots"].push_back(Json{true, 121.0, "C"});
  record["hotspots"].push_back(Json{95.0, 121.0, "D"});
  ScriptedRandom random;
  const CityWalkResult r = generate_city_walk(Json{{"x", record}}, "x", random);
  ASSERT_TRUE(r.walk) << r.error;
  EXPECT_EQ(r.walk->total_hotspots, 2u);
}

// A missing file, text that is not JSON, and JSON that is not an object all read as an empty
// table.
TEST(CityWalkAreas, UnreadableFileGivesAnEmptyTable) {
  test::TempDir dir;
  test::write_text(dir.path() / "bad.json", "{not json");
  test::write_text(dir.path() / "list.json", "[1, 2]");
  test::write_text(dir.path() / "good.json", R"({"b": {"name": "B"}, "a": {"name": "A"}})");
  EXPECT_EQ(_load_city_walk_areas(dir.path() / "missing.json"), Json::object());
  EXPECT_EQ(_load_city_walk_areas(dir.path() / "bad.json"), Json::object());
  EXPECT_EQ(_load_city_walk_areas(dir.path() / "list.json"), Json::object());
  const Json good = _load_city_walk_areas(dir.path() / "good.json");
  // ordered_json keeps "b" before "a" as written instead of sorting the keys.
  EXPECT_EQ(good.begin().key(), "b") << "file order is kept";
}

}  // namespace
}  // namespace tarvolo
