// Park loops, the same-day rule and the catalog, on small networks of their own.

#include "content/theme_parks.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/geo.h"
#include "fakes/park_grid.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

using test::METRES_PER_DEG;

// Puts the grid size first and the spacing before the origin, the reverse of
// test::park_grid_network's argument order. The loop test below treats step as metres between
// neighbouring nodes.
Json grid_network(int rows, int cols, double step = 30.0, double lat0 = 35.0, double lng0 = 139.0) {
  return test::park_grid_network(rows, cols, lat0, lng0, step);
}

// Builds a park object with id "p", its boundary flag and its walking network.
Json park_with(Json network, bool verified = true) {
  return {{"id", "p"}, {"verifiedBoundary", verified}, {"walk_network", std::move(network)}};
}

// Picks from a script, cycling; each value is taken modulo the count.
ParkPick scripted(std::vector<std::size_t> script) {
  // The position lives behind a shared_ptr, so every copy of the returned function advances the
  // same counter. For example, with script {5, 2} and count 3, the picks are 5 % 3 = 2, then 2 % 3
  // = 2, then 2 again.
  auto at = std::make_shared<std::size_t>(0);
  return [script, at](std::size_t count) { return script[(*at)++ % script.size()] % count; };
}

// Hours and minutes are added to a fixed UTC midnight, so each case can be written as a time of
// day.
system_clock::time_point utc(int hour, int minute) {
  // 2026-12-15 00:00 UTC
  return system_clock::time_point(seconds(1797292800LL)) + hours(hour) + minutes(minute);
}

TEST(ThemeParkSameDay, FollowsBothCalendarsAndTheNightMargin) {
  // park and user are UTC offsets in hours (5.5 is a half-hour zone); hour and minute give the UTC
  // time at which both local dates are judged.
  struct Case {
    double park, user;
    int hour, minute;
    bool expected;
  } cases[] = {
      {-5, 8, 15, 0, true},    // 23:00 and 10:00 of the same date
      {-5, 8, 16, 30, false},  // the user's date has moved on
      {10, 8, 13, 30, false},  // same date, 2 hours apart, park hour 23
      {9, 8, 14, 30, true},    // 1 hour apart: no night margin
      {10, 8, 3, 0, true},     // park 13:00, user 11:00
      {10, 8, 15, 59, false},  // park 01:59 of the next day, user 23:59
      {5.5, 8, 20, 0, false},  // park 01:30, user 04:00 next day, hour 1 < 2
      {5.5, 8, 21, 0, true},   // park 02:30, user 05:00 same day
  };
  for (const auto& c : cases)
    EXPECT_EQ(_is_same_day(c.park, c.user, utc(c.hour, c.minute)), c.expected)
        << "park " << c.park << " user " << c.user << " at " << c.hour << ":" << c.minute;
}

TEST(ThemeParkSameDay, UserOffsetsAreTruncatedToWholeHours) {
  const Json values = Json::array({8.9, -3.5, "5.9", " -0.5 ", "x", nullptr, "nan", "inf", 1e300});
  const std::optional<int> expected[] = {
      8, -3, 5, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // Fractions are cut toward zero, so -3.5 gives -3 and " -0.5 " gives 0. Numeric text with spaces
  // around it is accepted. Non-numbers, null, NaN, infinity and 1e300 give no offset.
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(whole_hour_offset(&values[i]), expected[i]) << values[i].dump();
  // A park's own offset keeps its half hour and a missing tz counts as 0. Unlike the user offset,
  // a tz given as text is refused.
  EXPECT_EQ(park_offset(Json{{"tz", 5.5}}), 5.5);
  EXPECT_EQ(park_offset(Json::object()), 0.0);
  EXPECT_EQ(park_offset(Json{{"tz", "9"}}), std::nullopt);
}

TEST(ThemeParkLoop, AnchorCountRoundsHalvesToEven) {
  // Every expected count lies between 4 and 8; networks of 20 nodes and of 2000 nodes sit at those
  // two ends.
  for (auto [nodes, anchors] : std::vector<std::pair<std::size_t, std::size_t>>{
           {20, 4}, {81, 4}, {100, 5}, {169, 6}, {196, 7}, {300, 8}, {2000, 8}})
    EXPECT_EQ(park_anchor_count(nodes), anchors) << nodes;
}

TEST(ThemeParkLoop, BadNetworksGetTheirMessage) {
  // Each case edits a fresh 5 × 4 grid of 20 nodes, so only the named change can cause the error.
  auto with = [](auto change) {
    Json net = grid_network(5, 4);
    change(net);
    return net;
  };
  const std::string unverified = "此遊樂園尚未通過園區邊界與步行路網驗證";
  struct Case {
    const char* what;
    Json park;
    std::string message;
  } cases[] = {
      {"19 nodes", park_with(grid_network(1, 19)), unverified},
      {"not verified", park_with(grid_network(5, 4), false), unverified},
      {"no edges", park_with(with([](Json& n) { n["edges"] = Json::array(); })), unverified},
      {"no network", Json{{"verifiedBoundary", true}}, unverified},
      {"network not an object", Json{{"verifiedBoundary", true}, {"walk_network", "x"}},
       unverified},
      {"node not a pair", park_with(with([](Json& n) { n["nodes"][3] = Json::array({35.0}); })),
       "遊樂園步行節點格式錯誤"},
      {"node text", park_with(with([](Json& n) { n["nodes"][3][0] = "north"; })),
       "遊樂園步行節點格式錯誤"},
      {"latitude 91", park_with(with([](Json& n) { n["nodes"][3][0] = 91; })),
       "遊樂園步行節點超出座標範圍"},
      {"NaN node", park_with(with([](Json& n) { n["nodes"][3][1] = "nan"; })),
       "遊樂園步行節點超出座標範圍"},
      {"edge text", park_with(with([](Json& n) {
         // Text where an index belongs is a format error, not an invalid link.
         n["edges"][2] = Json::array({"a", 1});
       })),
       "遊樂園步行路網格式錯誤"},
      {"edge of one end", park_with(with([](Json& n) { n["edges"][2] = Json::array({1}); })),
       "遊樂園步行路網格式錯誤"},
      {"edge 1.5 text", park_with(with([](Json& n) {
         // The numeric text "1.5" is a format error. A digit string with 400 zeros, further down,
         // is instead reported as an invalid link.
         n["edges"][2] = Json::array({"1.5", 2});
       })),
       "遊樂園步行路網格式錯誤"},
      {"self-loop", park_with(with([](Json& n) {
         n["edges"].push_back({7, 7});
       })),
       "遊樂園步行路網含無效連線"},
      {"index 20 of 20", park_with(with([](Json& n) {
         // Indexes run from 0 to 19, so 20 is one past the end.
         n["edges"].push_back({3, 20});
       })),
       "遊樂園步行路網含無效連線"},
      {"negative index", park_with(with([](Json& n) {
         n["edges"].push_back({-1, 2});
       })),
       "遊樂園步行路網含無效連線"},
      {"huge index text", park_with(with([](Json& n) {
         n["edges"].push_back({"1" + std::string(400, '0'), 2});
       })),
       "遊樂園步行路網含無效連線"},
      {"no node with two ways", park_with(with([](Json& n) {
         // The two separate edges leave each of nodes 0 to 3 with exactly one neighbour.
         n["edges"] = Json::array({{0, 1}, {2, 3}});
       })),
       "遊樂園步行路網沒有可用的循環起點"},
      {"only two graph nodes", park_with(with([](Json& n) {
         // Listing the same pair both ways still joins only nodes 0 and 1.
         n["edges"] = Json::array({{0, 1}, {1, 0}});
       })),
       "遊樂園步行路網無法建立廣域路線"},
      {"too short", park_with(grid_network(5, 4, 1.0)), "新生成的園內散步路線太短"},
  };
  // The fixed picks {0, 1, 2} make each case repeatable. Every case must throw ParkRouteError with
  // its own message.
  for (const auto& c : cases) {
    try {
      (void)_park_network_route(c.park, scripted({0, 1, 2}));
      ADD_FAILURE() << c.what << ": no error";
    } catch (const ParkRouteError& e) {
      EXPECT_EQ(e.what(), c.message) << c.what;
    }
  }
}

TEST(ThemeParkLoop, AnchorsInTwoSeparatePartsCannotBeJoined) {
  Json a = grid_network(5, 5);
  const Json b = grid_network(5, 5, 30.0, 35.01, 139.0);  // about 1.1 km north
  for (const auto& node : b["nodes"]) a["nodes"].push_back(node);
  for (const auto& edge : b["edges"])
    a["edges"].push_back({edge[0].get<int>() + 25, edge[1].get<int>() + 25});
  // Five different pick scripts all fail, so the refusal does not depend on which anchors are
  // drawn.
  for (std::size_t seed = 0; seed < 5; ++seed) {
    try {
      (void)_park_network_route(park_with(a), scripted({seed, seed + 1, seed + 2}));
      ADD_FAILURE() << "no error";
    } catch (const ParkRouteError& e) {
      EXPECT_STREQ(e.what(), "遊樂園步行路網無法形成安全循環");
    }
  }
}

TEST(ThemeParkLoop, LoopIsClosedAndFollowsThePathsAtTheSpacing) {
  const Json park = park_with(grid_network(12, 12));
  const auto loop = _park_network_route(park, scripted({5, 2, 1, 0, 2}));
  ASSERT_GE(loop.size(), 10u);
  EXPECT_EQ(loop.front().lat, loop.back().lat);
  EXPECT_EQ(loop.front().lng, loop.back().lng);
  double longest = 0;
  // The last step is left out because it closes onto the start and may be shorter than the 70 m
  // spacing.
  for (std::size_t i = 0; i + 2 < loop.size(); ++i) {
    const double d = haversine_m(loop[i].lat, loop[i].lng, loop[i + 1].lat, loop[i + 1].lng);
    longest = std::max(longest, d);
    EXPECT_LE(d, 70.05) << "point " << i;  // less where the path turns
  }
  EXPECT_NEAR(longest, 70.0, 0.05);
  // Every point lies on a grid line.
  const double row = 30.0 / METRES_PER_DEG;
  const double col = 30.0 / (METRES_PER_DEG * std::cos(35.0 * M_PI / 180.0));
  for (const auto& p : loop) {
    const double r = (p.lat - 35.0) / row;
    const double c = (p.lng - 139.0) / col;
    EXPECT_TRUE(std::fabs(r - std::round(r)) < 1e-3 || std::fabs(c - std::round(c)) < 1e-3)
        << p.lat << "," << p.lng;
  }
  // The same draws give the same loop; others give another.
  const auto again = _park_network_route(park, scripted({5, 2, 1, 0, 2}));
  ASSERT_EQ(again.size(), loop.size());
  for (std::size_t i = 0; i < loop.size(); ++i) EXPECT_EQ(again[i].lat, loop[i].lat);
  const auto other = _park_network_route(park, scripted({40, 0, 0, 2}));
  EXPECT_FALSE(other.size() == loop.size() && other[1].lat == loop[1].lat &&
               other[1].lng == loop[1].lng);
}

TEST(ThemeParkLoop, ShortestPathPrefersTheShorterWayOverFewerHops) {
  // 0 -> 3 directly is long; 0 -> 1 -> 2 -> 3 hugs the straight line.
  const std::vector<ParkPoint> nodes{{0, 0},     {0, 0.001},     {0, 0.002},
                                     {0, 0.003}, {0.01, 0.0015}, {1, 1}};
  std::vector<std::vector<std::size_t>> adj(nodes.size());
  auto link = [&](std::size_t a, std::size_t b) {
    adj[a].push_back(b);
    adj[b].push_back(a);
  };
  link(0, 4);
  link(4, 3);
  link(0, 1);
  link(1, 2);
  link(2, 3);
  EXPECT_EQ(_shortest_park_path(nodes, adj, 0, 3), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(_shortest_park_path(nodes, adj, 3, 0), (std::vector<std::size_t>{3, 2, 1, 0}));
  // Node 5 has no links, so the result is an empty path rather than an error.
  EXPECT_TRUE(_shortest_park_path(nodes, adj, 0, 5).empty());
}

TEST(ThemeParkLoop, ResamplingClosesOnTheStart) {
  const ParkPoint a{35.0, 139.0};
  auto north = [&](double metres) { return ParkPoint{a.lat + metres / METRES_PER_DEG, a.lng}; };
  // 72.5 m out and 69.5 m back: the second sample falls 5 m from the start and becomes the start.
  auto snapped = _resample_closed_route({a, north(72.5), north(3)});
  ASSERT_EQ(snapped.size(), 3u);
  EXPECT_NEAR(snapped[1].lat, north(70).lat, 1e-7);
  EXPECT_EQ(snapped[2].lat, a.lat);
  EXPECT_EQ(snapped[2].lng, a.lng);
  // 100 m out and back: samples at 70 and 140 m, then the start appended.
  auto appended = _resample_closed_route({a, north(100), a});
  ASSERT_EQ(appended.size(), 4u);
  EXPECT_NEAR(appended[1].lat, north(70).lat, 1e-7);
  EXPECT_NEAR(appended[2].lat, north(60).lat, 1e-7);
  EXPECT_EQ(appended[3].lat, a.lat);
  // A single point is refused, and so are spacings of 34.9 m and 200.1 m, just outside 35 and 200
  // m. The calls above pass no spacing and get samples 70 m apart.
  for (const auto& bad : {std::pair{std::vector<ParkPoint>{a}, 70.0},
                          {{a, north(100)}, 34.9},
                          {{a, north(100)}, 200.1}})
    EXPECT_THROW((void)_resample_closed_route(bad.first, bad.second), ParkRouteError);
  // A NaN spacing is refused as well.
  EXPECT_THROW((void)_resample_closed_route({a, north(100)}, std::nan("")), ParkRouteError);
}

TEST(ThemeParkCatalog, MissingFileIsEmptyAndBrokenFileThrows) {
  test::TempDir dir;
  // A missing file yields an empty catalog with both keys present, while unparseable text throws.
  EXPECT_EQ(_load_theme_parks(dir.path() / "none.json"),
            Json({{"categories", Json::object()}, {"parks", Json::array()}}));
  test::write_text(dir.path() / "broken.json", "{\"parks\": [");
  EXPECT_ANY_THROW((void)_load_theme_parks(dir.path() / "broken.json"));
}

}  // namespace
}  // namespace tarvolo
