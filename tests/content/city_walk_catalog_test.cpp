// City lists, categories, presets and the event-route generator.

#include "content/city_walk_catalog.h"

#include <gtest/gtest.h>

#include "common/geo.h"
#include "fakes/scripted_random.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using test::ScriptedRandom;

std::vector<std::string> ids(const std::vector<CityWalkCategory>& categories) {
  std::vector<std::string> out;
  for (const auto& c : categories) out.push_back(c.id);
  return out;
}

TEST(CityWalkCategories, FallBackToTheDefaultsAndCleanEachEntry) {
  const std::vector<std::string> defaults{"metropolis", "historic", "rural", "amusement"};
  EXPECT_EQ(ids(city_walk_categories(nullptr)), defaults);
  EXPECT_EQ(ids(city_walk_categories(Json{{"parks", Json::array()}})), defaults);
  EXPECT_EQ(ids(city_walk_categories(Json{{"cityWalkCategories", "nope"}})), defaults);
  EXPECT_EQ(ids(city_walk_categories(Json::parse(R"({"cityWalkCategories": [
      1, {"id": "9lives"}, {"id": "ok", "kind": "boat"}, {"id": ""}, {"id": "x", "enabled": false}]})"))),
            defaults);

  const auto beach = city_walk_categories(
      Json::parse(R"({"cityWalkCategories": [{"id": " Beach ", "order": 5}]})"));
  ASSERT_EQ(beach.size(), 1u);
  EXPECT_EQ(
      beach[0].to_json(),
      (Json{{"id", "beach"}, {"label", "beach"}, {"icon", "📍"}, {"kind", "city"}, {"order", 5}}));

  const auto mixed = city_walk_categories(Json::parse(R"({"cityWalkCategories": [
      {"id": "b", "label": "first", "order": "7.9"},
      {"id": "b", "label": "second"},
      {"id": "a", "enabled": 0, "order": 7, "kind": " THEME_PARK "},
      {"id": "c", "order": "soon", "label": "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三",
       "icon": "🎡🎡🎡🎡🎡🎡🎡🎡🎡"}]})"));
  ASSERT_EQ(ids(mixed), (std::vector<std::string>{"a", "b", "c"}))
      << "order 7, 7, then index 3 * 10";
  EXPECT_EQ(mixed[0].kind, "theme_park");
  EXPECT_EQ(mixed[1].label, "first");
  EXPECT_EQ(mixed[1].order, 7);
  EXPECT_EQ(mixed[2].order, 30);
  EXPECT_EQ(mixed[2].label.size(), 40u * 3);
  EXPECT_EQ(mixed[2].icon, "🎡🎡🎡🎡🎡🎡🎡🎡");
}

const Json CITIES = Json::parse(R"({
  "far_east": {"name": "東邊", "label": "L", "category": "historic", "countryCode": "KI", "tz": 15,
               "hotspots": [[1, 2, "a"]]},
  "half": {"name": "半", "tz": 5.5},
  "bare": {"tz": "8"},
  "park": {"name": "P", "category": "amusement", "tz": -3}
})");

TEST(CityWalkLists, AvailabilityClampsTheOffsetAndShowsTheLocalClock) {
  // 2026-12-15 12:00:00 UTC.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797336000));
  const Json all = city_walk_availability(CITIES, now);
  EXPECT_EQ(all["far_east"], (Json{{"name", "東邊"},
                                   {"label", "L"},
                                   {"category", "historic"},
                                   {"countryCode", "KI"},
                                   {"tz", 14.0},
                                   {"localHour", 2},
                                   {"localMinute", 0},
                                   {"localDate", "2026-12-16"},
                                   {"hotspotCount", 1}}));
  EXPECT_EQ(all["half"]["localHour"], 17);
  EXPECT_EQ(all["half"]["localMinute"], 30);
  EXPECT_EQ(all["bare"]["name"], "bare");
  EXPECT_EQ(all["bare"]["tz"], 0.0) << "text is not a number";
  EXPECT_EQ(all["bare"]["category"], "metropolis");
  EXPECT_EQ(all["park"]["localDate"], "2026-12-15");
  EXPECT_EQ(all["park"]["localHour"], 9);

  const Json list = city_walk_city_list(CITIES);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["key"], "far_east");
  EXPECT_EQ(list[0]["tz"], 15) << "as the table holds it";
  EXPECT_EQ(list[2], (Json{{"key", "bare"},
                           {"name", "bare"},
                           {"label", ""},
                           {"category", "metropolis"},
                           {"countryCode", ""},
                           {"tz", "8"},
                           {"hotspot_count", 0}}));
  EXPECT_EQ(city_walk_region(CITIES)["half"], (Json{{"name", "半"},
                                                    {"label", ""},
                                                    {"category", "metropolis"},
                                                    {"countryCode", ""},
                                                    {"tz", 5.5}}));

  EXPECT_EQ(city_walk_category_totals(default_city_walk_categories(), CITIES),
            (Json{{"metropolis", 2}, {"historic", 1}, {"rural", 0}}))
      << "theme-park kinds are not counted";
}

TEST(CityWalkPresets, AreListedInOrder) {
  ASSERT_EQ(SPEED_PRESETS().size(), 5u);
  EXPECT_EQ(SPEED_PRESETS()[2]["icon"], "\xF0\x9F\x9A\xB6\xE2\x80\x8D\xE2\x99\x82\xEF\xB8\x8F");
  EXPECT_EQ(SPEED_PRESETS()[0], (Json{{"name", "預設 18km/h"}, {"speed", 5.0}, {"icon", "🏃"}}));
  ASSERT_EQ(EVENT_ROUTE_PRESETS().size(), 6u);
  EXPECT_EQ(
      EVENT_ROUTE_PRESETS()[4],
      (Json{{"key", "step_10k"}, {"label", "👟 10k 步路線"}, {"duration_min", 90}, {"speed", 5.0}}));
}

// `n` hotspots due north of each other, `step` metres apart.
Json line_city(const std::vector<std::string>& names, double step) {
  Json spots = Json::array();
  for (std::size_t i = 0; i < names.size(); ++i)
    spots.push_back(Json{25.0 + i * step / 111195.0, 121.5, names[i]});
  return Json{{"name", "線城"}, {"hotspots", spots}};
}

TEST(EventRoute, GrowsGreedilyClosesTheLoopAndDensifies) {
  const Json cities{{"line", line_city({"A", "B", "C", "D"}, 1000)}};
  // Shuffle (3 draws) keeps A first; then the nearest twice; D is the only one left.
  ScriptedRandom random({0.5, 0.5, 0.5, 0.0, 0.0});
  const Json route = _generate_event_route(cities, "line", 5, 10.0, true, random);
  EXPECT_EQ(route["name"], "線城 活動 5min");
  EXPECT_EQ(route["city_key"], "line");
  EXPECT_EQ(route["target_m"], 3000);
  EXPECT_EQ(route["hotspot_names"], Json::array({"A", "B", "C", "D", "A"}));
  const Json& points = route["points"];
  ASSERT_EQ(points.size(), 9u + 9u + 9u + 29u + 1u);  // steps of a 999.x m leg: 9
  EXPECT_EQ(points.front(), points.back());
  double total = 0;
  for (std::size_t i = 1; i < points.size(); ++i)
    total +=
        haversine_m(points[i - 1]["lat"], points[i - 1]["lng"], points[i]["lat"], points[i]["lng"]);
  EXPECT_EQ(route["total_distance_m"], std::llround(total));
  EXPECT_EQ(route["duration_est_min"], std::round(total / 10.0 / 60.0 * 10) / 10);
  EXPECT_EQ(route["loop"], true);
  EXPECT_EQ(route["speed"], 10.0);
}

TEST(EventRoute, PicksAmongTheThreeNearest) {
  const Json cities{{"line", line_city({"A", "B", "C", "D", "E"}, 500)}};
  // Shuffle [A B C D E] with centred draws: A stays first. Then the third nearest of B, C, D.
  ScriptedRandom random({0.5, 0.5, 0.5, 0.5, 0.9});
  const Json route = _generate_event_route(cities, "line", 5, 3.0, false, random);
  EXPECT_EQ(route["hotspot_names"][1], "D") << route["hotspot_names"].dump();
}

TEST(EventRoute, EdgeCases) {
  ScriptedRandom random;
  try {
    (void)_generate_event_route(Json::object(), "mars", 30, 5.0, true, random);
    ADD_FAILURE() << "an unknown city gave a route";
  } catch (const UnknownCityError& e) {
    EXPECT_STREQ(e.what(), "未知的城市 city_key: mars");
  }

  // A target below the floor, a 250 m leg in two steps, and a pair that does not close.
  const Json pair{{"pair", line_city({"A", "B"}, 251)}};
  const Json short_route = _generate_event_route(pair, "pair", 10, 0.3, true, random);
  EXPECT_EQ(short_route["target_m"], 200);
  ASSERT_EQ(short_route["points"].size(), 3u);
  EXPECT_NEAR(short_route["points"][1]["lat"].get<double>(),
              (pair["pair"]["hotspots"][0][0].get<double>() +
               pair["pair"]["hotspots"][1][0].get<double>()) /
                  2,
              1e-12);
  EXPECT_EQ(short_route["hotspot_names"].size(), 2u);

  const Json near_pair{{"pair", line_city({"A", "B"}, 99)}};
  EXPECT_EQ(_generate_event_route(near_pair, "pair", 10, 5.0, true, random)["points"].size(), 2u);

  // A hotspot equal to a chosen one counts as chosen.
  Json twins = line_city({"A", "B"}, 300);
  twins["hotspots"].push_back(twins["hotspots"][0]);
  const Json twin_route = _generate_event_route(Json{{"t", twins}}, "t", 300, 30.0, true, random);
  EXPECT_EQ(twin_route["hotspot_names"].size(), 2u);

  // All watery but one: every hotspot is used.
  const Json wet{{"w", line_city({"Victoria Harbour", "淡水河", "Lake Side", "Old Town"}, 400)}};
  EXPECT_EQ(_generate_event_route(wet, "w", 300, 30.0, false, random)["hotspot_names"].size(), 4u);
  EXPECT_TRUE(_is_watery("MIAMI BEACH"));
  EXPECT_FALSE(_is_watery("台北101"));
}

}  // namespace
}  // namespace tarvolo
