// The dice endpoints over real HTTP, with a local HTTPS POI service that the
// development-run settings point the server at.

#include <gtest/gtest.h>

#include <cmath>

#include "api/api_fixture.h"
#include "data/catalog_files.h"
#include "fakes/fake_poi_service.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;

// Runs the dice endpoints against FakePoiService, a local HTTPS service reached through three
// ScopedEnv settings. Tests inspect both the HTTP answers and the JSON bodies the server posted to
// that service. The ScopedEnv members are declared after service_ and so are built after it:
// service_.url() exists when TARVOLO_DEV_POI_URL is set, and all three settings are in place
// before SetUp runs. last_request parses the most recent posted body and gives a null Json when
// nothing was posted. respond swaps the service's answer, which later tests use for rate limits,
// bad JSON and outages.
class DiceRoutesTest : public test::ApiFixture {
 protected:
  Json last_request() {
    const auto bodies = service_.bodies();
    if (bodies.empty()) return Json();
    return Json::parse(bodies.back());
  }
  test::FakePoiService service_;
  test::ScopedEnv url_{"TARVOLO_DEV_POI_URL", service_.url()};
  test::ScopedEnv hosts_{"TARVOLO_DEV_TRUSTED_HOSTS", "127.0.0.1"};
  test::ScopedEnv ca_{"TARVOLO_DEV_CA_FILE", test::test_authority().ca_cert.string()};
};

TEST_F(DiceRoutesTest, RollAsksTheServiceWithTheUsersOffset) {
  // Without tz the roll is refused with 400, and no request reaches the service.
  auto [missing, missing_body] = call("GET", "/api/dice/roll?group=decor");
  EXPECT_EQ(missing, 400);
  EXPECT_EQ(missing_body, Json({{"success", false}, {"error", "缺少使用者目前時區"}}));
  EXPECT_TRUE(service_.bodies().empty());

  auto [status, body] =
      call("GET", "/api/dice/roll?tz=9&group=postcard&tag=landmark&lat=35.1&lng=139.2");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body, Json({{"success", true},
                        {"poi",
                         {{"lat", 35.001},
                          {"lng", 139.0},
                          {"name", "地標1"},
                          {"city", "東京"},
                          {"tag", "landmark"},
                          {"tagName", "城市地標"},
                          {"source", "cloud"}}}}));
  // The posted request carries tz as a number, lat and lng as the query strings, count 1 and
  // tz_tolerance 0.75.
  EXPECT_EQ(last_request(), Json({{"group", "postcard"},
                                  {"tag", "landmark"},
                                  {"tz", 9.0},
                                  {"exclude_tw", false},
                                  {"recent_names", Json::array()},
                                  {"lat", "35.1"},
                                  {"lng", "139.2"},
                                  {"count", 1},
                                  {"tz_tolerance", 0.75}}));

  // Taiwan is left out near +8 or when asked; one coordinate alone is not sent.
  const struct {
    const char* query;
    bool exclude;
  } cases[] = {{"tz=8.1", true},
               {"tz=8.5", false},
               {"tz=9&exclude_tw=YES", true},
               {"tz=9&exclude_tw=%20on%20", true},
               {"tz=9&exclude_tw=1", true},
               {"tz=9&exclude_tw=no", false},
               {"tz=9&exclude_tw=0&lat=1", false}};
  // YES, on with surrounding spaces, and 1 count as true; no and 0 count as false. tz 8.1 counts
  // as near +8, while 8.5 does not.
  for (const auto& c : cases) {
    ASSERT_EQ(call("GET", std::string("/api/dice/roll?") + c.query).first, 200) << c.query;
    EXPECT_EQ(last_request()["exclude_tw"], c.exclude) << c.query;
    EXPECT_FALSE(last_request().contains("lat")) << c.query;
  }
  EXPECT_EQ(last_request()["tz"], 9.0);
  // tz=5.8 is sent as 5.75: 5.8 × 4 = 23.2, and 23 quarter hours is 5.75.
  EXPECT_EQ(call("GET", "/api/dice/roll?tz=5.8").first, 200);
  EXPECT_EQ(last_request()["tz"], 5.75);
}

TEST_F(DiceRoutesTest, HistoryHoldsTheLastThirtyNamesAndSurvivesFailures) {
  for (int i = 0; i < 31; ++i) ASSERT_EQ(call("GET", "/api/dice/roll?tz=9").first, 200);
  // After 31 successful rolls, a 429 passes its code and error through with the same status. A
  // non-JSON 200 reply then becomes 400 invalid_poi_response.
  service_.respond([](const Json&, httplib::Response& res) {
    res.status = 429;
    res.set_content(R"({"code":"rate_limited","error":"請稍後再擲"})", "application/json");
  });
  auto [limited, limited_body] = call("GET", "/api/dice/roll?tz=9");
  EXPECT_EQ(limited, 429);
  EXPECT_EQ(limited_body,
            Json({{"success", false}, {"code", "rate_limited"}, {"error", "請稍後再擲"}}));
  service_.respond([](const Json&, httplib::Response& res) {
    res.status = 200;
    res.set_content("not json", "application/json");
  });
  auto [invalid, invalid_body] = call("GET", "/api/dice/roll?tz=9");
  EXPECT_EQ(invalid, 400);
  EXPECT_EQ(invalid_body["code"], "invalid_poi_response");

  // The request for the last roll lists 地標2 through 地標31. That is thirty names: the oldest of the
  // 31 is dropped, and the two failures added nothing.
  Json expected = Json::array();
  for (int i = 2; i <= 31; ++i) expected.push_back("地標" + std::to_string(i));
  EXPECT_EQ(last_request()["recent_names"], expected);
}

TEST_F(DiceRoutesTest, ServiceOutageFallsBackToTheStarterPack) {
  // A 503 with an HTML body makes each roll fall back to the starter pack, answered with 200 and
  // source starter.
  service_.respond([](const Json&, httplib::Response& res) {
    res.status = 503;
    res.set_content("<html>down</html>", "text/html");
  });
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto [status, body] = call("GET", "/api/dice/roll?tz=9&group=decor&tag=market");
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["poi"]["source"], "starter");
    names.insert(body["poi"]["name"].get<std::string>());
  }
  // The starter pick avoids the names just rolled while others fit.
  EXPECT_EQ(names.size(), 3u);
  // The history reached the service's next request.
  service_.respond(test::FakePoiService::numbered());
  ASSERT_EQ(call("GET", "/api/dice/roll?tz=9").first, 200);
  // All three starter names were recorded, so the next service request lists three recent names.
  EXPECT_EQ(last_request()["recent_names"].size(), 3u);
}

TEST_F(DiceRoutesTest, TagsAndCities) {
  auto [status, tags] = call("GET", "/api/dice/tags");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(tags["success"], true);
  EXPECT_EQ(tags["tags"], poi_tag_catalog()->POI_TAGS);
  EXPECT_EQ(tags["groups"]["decor"]["label"], poi_tag_catalog()->decor.label);
  EXPECT_EQ(tags["groups"]["postcard"]["icons"], poi_tag_catalog()->postcard.icons);

  auto [cities_status, cities] = call("GET", "/api/dice/cities");
  ASSERT_EQ(cities_status, 200);
  // The cities answer must equal the parsed dice_cities.json catalog.
  const Json catalog = _load_json_file("dice_cities.json");
  EXPECT_EQ(cities["cities"], catalog);

  // For tz=9, each of 20 rolls must give an asia city whose tz lies within 9 ± 0.75. The point
  // must also fall inside that city's lat and lng ranges, read as [min, max].
  for (int i = 0; i < 20; ++i) {
    auto [s, roll] = call("GET", "/api/dice/city?tz=9");
    ASSERT_EQ(s, 200) << roll.dump();
    const Json& city = catalog["asia"]["cities"][roll["city"]["key"].get<std::string>()];
    const double tz = city["tz"].get<double>();
    EXPECT_TRUE(tz >= 8.25 && tz <= 9.75) << roll.dump();
    EXPECT_EQ(roll["city"]["name"], city["name"]);
    EXPECT_GE(roll["lat"].get<double>(), city["lat"][0].get<double>());
    EXPECT_LE(roll["lat"].get<double>(), city["lat"][1].get<double>());
    EXPECT_GE(roll["lng"].get<double>(), city["lng"][0].get<double>());
    EXPECT_LE(roll["lng"].get<double>(), city["lng"][1].get<double>());
  }
  // Naming taipei with tz=8 succeeds even though continent europe is given.
  auto [named, named_body] = call("GET", "/api/dice/city?tz=8&city=taipei&continent=europe");
  EXPECT_EQ(named, 200);
  EXPECT_EQ(named_body["city"], Json({{"key", "taipei"}, {"name", "台北"}, {"tz", 8}}));

  // tz=9 with taipei is refused because Taipei's tz of 8 lies outside 8.25 to 9.75. tz=-11 in asia
  // finds no city and answers 404.
  const struct {
    const char* query;
    int status;
    const char* error;
  } refusals[] = {
      {"city=taipei", 400, "缺少使用者目前時區"},
      {"tz=x", 400, "缺少使用者目前時區"},
      {"tz=9&city=taipei", 400, "此城市不在目前時區，骰子只能使用目前時區的點"},
      {"tz=9&city=atlantis", 400, "城市不存在"},
      {"tz=9&continent=mars", 400, "無效的洲份"},
      {"tz=-11&continent=asia", 404, "目前時區沒有可用城市"},
  };
  for (const auto& r : refusals) {
    auto [s, body] = call("GET", std::string("/api/dice/city?") + r.query);
    EXPECT_EQ(s, r.status) << r.query;
    EXPECT_EQ(body, Json({{"success", false}, {"error", r.error}})) << r.query;
  }
}

}  // namespace
}  // namespace tarvolo
