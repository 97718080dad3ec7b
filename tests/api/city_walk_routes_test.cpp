// City-walk, event-route, preset and date-check endpoints over real HTTP,
// with the fake adb as an Android phone and a small city table.

#include <gtest/gtest.h>

#include <thread>

#include "api/api_fixture.h"
#include "engine/city_walk.h"
#include "fakes/fake_adb.h"
#include "fakes/fake_device_services.h"
#include "fakes/fake_location_services.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const char* CITIES = R"({
  "taipei": {"name": "台北", "label": "信義", "category": "metropolis", "countryCode": "TW", "timeZone": "Asia/Taipei",
             "tz": 8, "hotspots": [[25.0330, 121.5654, "台北101"], [25.0400, 121.5600, "國父紀念館"],
                                   [25.0478, 121.5170, "台北車站"], [25.0320, 121.5200, "中正紀念堂"]]},
  "lonely": {"name": "孤島", "hotspots": [[10.0, 10.0, "一點"]]},
  "nyc": {"name": "紐約", "category": "historic", "timeZone": "America/New_York", "tz": -5,
          "hotspots": [[40.7128, -74.0060, "Battery Park"], [40.7580, -73.9855, "Times Square"],
                       [40.7829, -73.9654, "Central Park"]]}
})";

class CityWalkRoutesTest : public test::ApiFixture {
 protected:
  SimulatorDeps simulator_deps() override {
    SimulatorDeps deps;
    deps.device_services = std::make_shared<test::FakeDeviceServices>();
    deps.location_services = std::make_shared<test::FakeLocationServices>();
    deps.walk_step_android = 50ms;
    deps.walk_join = 3s;
    return deps;
  }
  void SetUp() override {
    adb_.set_scenario(test::emulator_scenario());
    test::ApiFixture::SetUp();
    install_city_walk_areas(Json::parse(CITIES));
  }
  test::FakeAdb adb_;
};

TEST_F(CityWalkRoutesTest, ListsCitiesCategoriesAndPresets) {
  auto [status, available] = call("GET", "/api/citywalk/available");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(available["cities"].size(), 3u);
  const Json& taipei = available["cities"]["taipei"];
  EXPECT_EQ(taipei["tz"], 8.0);
  EXPECT_EQ(taipei["hotspotCount"], 4);
  EXPECT_EQ(available["cities"]["lonely"]["category"], "metropolis");
  ASSERT_TRUE(available["categories"].is_array());
  EXPECT_FALSE(available["categories"].empty());
  EXPECT_EQ(available["categoryTotals"]["metropolis"], 2);
  EXPECT_EQ(available["categoryTotals"]["historic"], 1);

  const Json cities = call("GET", "/api/citywalk/cities").second;
  ASSERT_EQ(cities["cities"].size(), 3u);
  EXPECT_EQ(cities["cities"][0]["key"], "taipei");
  EXPECT_EQ(cities["cities"][1]["countryCode"], "");
  EXPECT_EQ(call("GET", "/api/citywalk/region").second["cities"]["nyc"]["tz"], -5);
  EXPECT_EQ(call("GET", "/api/speed-presets").second["presets"].size(), 5u);
  EXPECT_EQ(call("GET", "/api/event-route/presets").second["presets"][0]["key"], "quick");
}

TEST_F(CityWalkRoutesTest, StartRefusesBeforeGeneratingAndAnswersTheGeneratorsFailure) {
  struct Case {
    Json body;
    const char* error;
  } before_device[] = {
      {Json::object(), "請指定城市"},
      {Json{{"city", ""}}, "請指定城市"},
      {Json{{"city", "taipei"}, {"speed", "fast"}}, "速度必須是有效數值。"},
      {Json{{"city", "taipei"}, {"speed", 31}}, "速度必須介於 0.3 到 30 m/s。"},
      {Json{{"city", "atlantis"}}, "裝置已離線，請重新連接"},
  };
  for (const auto& c : before_device) {
    auto [status, body] = call("POST", "/api/citywalk/start", c.body);
    EXPECT_EQ(status, 400) << c.body.dump();
    EXPECT_EQ(body, (Json{{"success", false}, {"error", c.error}})) << c.body.dump();
  }
  auto bad = request("POST", "/api/citywalk/start", "{not json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  ASSERT_EQ(call("POST", "/api/devices/connect", {{"udid", "EMU1"}}).second["success"], true);
  EXPECT_EQ(
      call("POST", "/api/citywalk/start", {{"city", "atlantis"}}),
      (std::pair<int, Json>{400, Json{{"success", false}, {"error", "未知的城市: atlantis"}}}));
  EXPECT_EQ(call("POST", "/api/citywalk/start", {{"city", "lonely"}}).second["error"],
            "孤島 的散步節點不足");
}

TEST_F(CityWalkRoutesTest, StartTeleportsToTheFirstPointAndWalksInALoop) {
  ASSERT_EQ(call("POST", "/api/devices/connect", {{"udid", "EMU1"}}).second["success"], true);
  auto [status, body] = call("POST", "/api/citywalk/start", {{"city", "taipei"}, {"speed", 30}});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["city"], "台北");
  EXPECT_EQ(body["point_count"], body["points"].size());
  EXPECT_GT(body["total_distance_m"].get<long long>(), 1000);
  EXPECT_GE(body["hotspot_names"].size(), 3u);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "city", "zone", "points", "center",
                                            "point_count", "total_distance_m", "hotspot_names"}));
  EXPECT_EQ(body["center"].size(), 2u);
  EXPECT_EQ(body["points"][0].size(), 2u);
  const Json walk = call("GET", "/api/walk/status").second;
  EXPECT_EQ(walk["is_walking"], true);
  EXPECT_EQ(walk["speed"], 30);
  // The teleport to the first point is labelled with the city and the zone.
  const Json history = call("GET", "/api/history").second["history"];
  const std::string label = "🚶 台北 " + body["zone"].get<std::string>() + " 散步";
  const auto entry = std::find_if(history.begin(), history.end(),
                                  [&](const Json& e) { return e["label"] == label; });
  ASSERT_NE(entry, history.end()) << history.dump();
  EXPECT_NEAR((*entry)["lat"].get<double>(), body["points"][0]["lat"].get<double>(), 1e-9);
  call("POST", "/api/walk/stop");
}

TEST_F(CityWalkRoutesTest, EventRouteReadsItsValuesAndClampsTheDuration) {
  auto [status, route] =
      call("POST", "/api/event-route/generate",
           {{"city_key", "nyc"}, {"duration_min", 1000}, {"speed", 0}, {"loop", ""}});
  ASSERT_EQ(status, 200) << route.dump();
  EXPECT_EQ(route.begin().key(), "success");
  EXPECT_EQ(route["success"], true);
  EXPECT_EQ(route["name"], "紐約 活動 300min");
  EXPECT_EQ(route["target_m"], 300 * 60 * 5);
  EXPECT_EQ(route["speed"], 5.0);
  EXPECT_EQ(route["loop"], false);
  EXPECT_EQ(route["hotspot_names"].size(), 3u);

  const Json defaults = call("POST", "/api/event-route/generate", Json::object()).second;
  EXPECT_EQ(defaults["city_key"], "taipei");
  EXPECT_EQ(defaults["name"], "台北 活動 30min");
  EXPECT_EQ(defaults["loop"], true);
  EXPECT_EQ(call("POST", "/api/event-route/generate", {{"city", "nyc"}, {"duration_min", 7.9}})
                .second["name"],
            "紐約 活動 7min");
  EXPECT_EQ(call("POST", "/api/event-route/generate", {{"city", "nyc"}, {"duration_min", 1}})
                .second["name"],
            "紐約 活動 5min");

  EXPECT_EQ(call("POST", "/api/event-route/generate", {{"city", "mars"}}),
            (std::pair<int, Json>{
                400, Json{{"success", false}, {"error", "未知的城市 city_key: mars"}}}));
  EXPECT_EQ(call("POST", "/api/event-route/generate", {{"city", "nyc"}, {"speed", 1e300}})
                .second["target_m"],
            1e12);
  EXPECT_EQ(call("POST", "/api/event-route/generate", {{"city", "nyc"}, {"speed", -3}})
                .second["target_m"],
            200);
  EXPECT_EQ(call("POST", "/api/event-route/generate", {{"duration_min", "long"}}).first, 400);
  EXPECT_EQ(call("POST", "/api/event-route/generate", {{"speed", Json::array()}}).first, 400);
}

TEST_F(CityWalkRoutesTest, DateCheckAnswersEveryCase) {
  auto [status, body] =
      call("POST", "/api/coordinate/date-check", {{"lat", 40.75}, {"lng", -73.99}});
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["detected"], true);
  EXPECT_EQ(body["destination_name"], "紐約");
  EXPECT_EQ(body["destination_time_zone"], "America/New_York");
  EXPECT_EQ(body["reason"], body["warning"] == true ? "different_local_date" : "same_local_date");
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "detected", "warning", "destination_name",
                                            "destination_time_zone", "device_date",
                                            "destination_date", "distance_km", "reason"}));

  EXPECT_EQ(call("POST", "/api/coordinate/date-check", {{"lat", -60}, {"lng", 0}}).second["reason"],
            "unresolved_destination");
  EXPECT_EQ(call("POST", "/api/coordinate/date-check", {{"lat", 91}, {"lng", 0}}),
            (std::pair<int, Json>{400, Json{{"success", false}, {"error", "座標超出有效範圍。"}}}));
  EXPECT_EQ(call("POST", "/api/coordinate/date-check", {{"lat", "x"}}).first, 400);
}

}  // namespace
}  // namespace tarvolo
