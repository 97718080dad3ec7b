#include "content/cloud_poi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "common/http_client.h"
#include "fakes/fake_poi_service.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class CloudPoiTest : public ::testing::Test {
 protected:
  CloudPoiOptions options(std::chrono::milliseconds timeout = 8000ms) {
    CloudPoiOptions o;
    o.http = make_http_client(test::test_authority().ca_cert);
    o.url = service_.url();
    o.trusted_hosts = std::vector<std::string>{"127.0.0.1"};
    o.timeout = timeout;
    return o;
  }
  CloudPoiError roll_error(const CloudPoiOptions& o) {
    try {
      (void)roll_cloud_poi(Json{{"group", "decor"}}, o);
    } catch (const CloudPoiError& e) {
      return e;
    }
    ADD_FAILURE() << "the roll succeeded";
    return CloudPoiError("");
  }
  static void answer(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }
  test::FakePoiService service_;
};

TEST_F(CloudPoiTest, SendsTheRequestAndValidatesThePoi) {
  const Json params = {{"group", "Decor"},
                       {"tag", "cafe"},
                       {"tz", 8.0},
                       {"exclude_tw", true},
                       {"recent_names", {"台北101"}},
                       {"lat", "25.03"},
                       {"lng", "121.5"}};
  service_.respond([](const Json&, httplib::Response& res) {
    answer(res, 200,
           R"({"success":1,"allowed":"yes","poi":{"lat":"35.5","lng":139.25,"name":"  澀谷  ",
      "tag":"landmark","tagName":"城市地標","group":"decor","tz":"not a number","city":")" +
               std::string(300, 'c') + R"("}})");
  });
  const PoiRecord poi = roll_cloud_poi(params, options());
  EXPECT_EQ(poi.lat, 35.5);
  EXPECT_EQ(poi.lng, 139.25);
  EXPECT_EQ(poi.name, "澀谷");
  EXPECT_EQ(poi.city.size(), 240u);
  EXPECT_EQ(poi.group, "decor");
  EXPECT_EQ(poi.tz, 0.0);
  ASSERT_EQ(service_.bodies().size(), 1u);
  const std::string sent = service_.bodies()[0];
  // Only ASCII on the wire; the group is normalised ("Decor" is not "decor").
  EXPECT_EQ(sent.find("台"), std::string::npos);
  EXPECT_NE(sent.find("\\u53f0\\u5317101"), std::string::npos);
  EXPECT_EQ(Json::parse(sent), Json({{"group", "postcard"},
                                     {"tag", "cafe"},
                                     {"tz", 8.0},
                                     {"exclude_tw", true},
                                     {"recent_names", {"台北101"}},
                                     {"lat", "25.03"},
                                     {"lng", "121.5"},
                                     {"count", 1},
                                     {"tz_tolerance", 0.75}}));
}

TEST_F(CloudPoiTest, ServiceFailuresMapToTheirErrors) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string message, code;
    bool retryable, fallback;
    int http_status;
  };
  const std::string big(300 * 1024, ' ');
  const std::vector<Case> cases = {
      {"429 with its own code", 429, R"({"code":"rate_limited","error":"太頻繁了"})", "太頻繁了",
       "rate_limited", false, false, 429},
      {"503 unreadable", 503, "<html>", "目前無法取得雲端地標，請稍後重試。", "poi_request_failed",
       true, true, 503},
      {"503 too large", 503, "{" + big + "}", "目前無法取得雲端地標，請稍後重試。",
       "poi_request_failed", true, true, 503},
      {"400 service_error", 400, R"({"code":"service_error"})",
       "目前無法取得雲端地標，請稍後重試。", "service_error", true, true, 400},
      {"refused in a 200", 200, R"({"success":true,"allowed":false})",
       "目前無法取得雲端地標，請稍後重試。", "poi_request_failed", false, false, 200},
      {"database down in a 200", 200,
       R"({"success":false,"code":"poi_database_unavailable","error":"維護中"})", "維護中",
       "poi_database_unavailable", true, true, 200},
      {"300 KiB", 200, "{\"a\":\"" + big + "\"}", "地標服務回傳資料過大。", "response_too_large",
       true, false, 0},
      {"invalid JSON", 200, "{\"success\":", "地標服務回傳格式異常。", "invalid_poi_response", true,
       false, 0},
      {"JSON array", 200, "[1]", "地標服務回傳格式異常。", "invalid_poi_response", true, false, 0},
      {"poi not an object", 200, R"({"success":true,"allowed":true,"poi":[1]})",
       "地標服務回傳格式異常。", "invalid_poi_response", true, false, 0},
      {"empty name", 200, R"({"success":true,"allowed":true,"poi":{"lat":1,"lng":2,"name":"  "}})",
       "地標服務回傳了無效座標。", "invalid_poi_response", true, false, 0},
      {"latitude 91", 200, R"({"success":true,"allowed":true,"poi":{"lat":91,"lng":2,"name":"x"}})",
       "地標服務回傳了無效座標。", "invalid_poi_response", true, false, 0},
      {"longitude text inf", 200,
       R"({"success":true,"allowed":true,"poi":{"lat":1,"lng":"inf","name":"x"}})",
       "地標服務回傳了無效座標。", "invalid_poi_response", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_.respond([&c](const Json&, httplib::Response& res) { answer(res, c.status, c.body); });
    const CloudPoiError e = roll_error(options());
    EXPECT_EQ(e.what(), c.message);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.retryable(), c.retryable);
    EXPECT_EQ(e.allow_starter_fallback(), c.fallback);
    EXPECT_EQ(e.http_status(), c.http_status);
  }
}

TEST_F(CloudPoiTest, UnreachableSlowAndRedirectedServicesAllowTheStarterPack) {
  std::atomic<bool> release{false};
  service_.respond([&](const Json&, httplib::Response& res) {
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    answer(res, 200, "{}");
  });
  const CloudPoiError slow = roll_error(options(200ms));
  release = true;
  EXPECT_EQ(slow.code(), "poi_network_error");
  EXPECT_STREQ(slow.what(), "目前無法連上地標服務，已切換為有限備用地標。");
  EXPECT_TRUE(slow.allow_starter_fallback());

  service_.respond([this](const Json&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", service_.url("/elsewhere", "localhost"));
  });
  const CloudPoiError redirected = roll_error(options());
  EXPECT_EQ(redirected.code(), "untrusted_redirect");
  EXPECT_STREQ(redirected.what(), "地標服務重新導向到不受信任的網址。");
  EXPECT_TRUE(redirected.retryable());
  EXPECT_TRUE(redirected.allow_starter_fallback());
  // The same redirect to a trusted host is followed.
  auto trusting = options();
  trusting.trusted_hosts->push_back("localhost");
  EXPECT_EQ(roll_cloud_poi(Json::object(), trusting).name, "x");

  auto closed = options();
  closed.url = "https://127.0.0.1:1/poi/roll";
  EXPECT_EQ(roll_error(closed).code(), "poi_network_error");
  // A certificate nobody vouches for is a network failure too.
  auto untrusted_ca = options();
  untrusted_ca.http = make_http_client(std::nullopt);
  EXPECT_EQ(roll_error(untrusted_ca).code(), "poi_network_error");
}

TEST(CloudPoiHelpers, OffsetsFlagsAndTaiwan) {
  auto tz = [](const Json& v) { return _parse_tz_offset(&v); };
  EXPECT_EQ(tz(5.5), 5.5);
  EXPECT_EQ(tz(5.8), 5.75);
  EXPECT_EQ(tz(8), 8.0);
  EXPECT_EQ(tz("-3.5"), -3.5);
  EXPECT_EQ(tz(0.125), 0.0);  // a half quarter goes to the even neighbour
  EXPECT_EQ(tz(0.375), 0.5);
  EXPECT_FALSE(tz("abc"));
  EXPECT_FALSE(tz("inf"));
  EXPECT_FALSE(tz(nullptr));
  EXPECT_TRUE(_is_same_utc_offset(8.25, 9.0));
  EXPECT_TRUE(_is_same_utc_offset(9.75, 9.0));
  EXPECT_FALSE(_is_same_utc_offset(10.0, 9.0));
  EXPECT_FALSE(_is_same_utc_offset(std::nullopt, 9.0));
  for (const char* yes : {"1", "y", " On ", "YES", "true"})
    EXPECT_TRUE(_truthy(std::string(yes))) << yes;
  for (const char* no : {"0", "no", "", "false", "2"}) EXPECT_FALSE(_truthy(std::string(no))) << no;
  EXPECT_FALSE(_truthy(std::nullopt));
  EXPECT_TRUE(_is_taiwan(21.5, 119.0));
  EXPECT_TRUE(_is_taiwan(25.6, 122.3));
  EXPECT_FALSE(_is_taiwan(25.61, 121.0));
  EXPECT_FALSE(_is_taiwan(NAN, 121.0));
}

Json poi(const std::string& name, const std::string& tag, double tz, double lat = 35,
         double lng = 139) {
  return Json{{"name", name}, {"tag", tag}, {"tz", tz}, {"lat", lat}, {"lng", lng}};
}

class StarterPackTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const Json& doc) {
    const auto path = dir_.path() / "starter.json";
    test::write_text(path, doc.dump());
    return path;
  }
  CloudPoiError load_error(const std::string& text) {
    const auto path = dir_.path() / "bad.json";
    test::write_text(path, text);
    try {
      (void)load_starter_pois(path);
    } catch (const CloudPoiError& e) {
      return e;
    }
    ADD_FAILURE() << "loaded: " << text;
    return CloudPoiError("");
  }
  test::TempDir dir_;
};

TEST_F(StarterPackTest, LoadingRefusesBrokenPacks) {
  Json seventeen = Json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back(poi("p" + std::to_string(i), "cafe", 9));
  struct Case {
    std::string text, message, code;
  };
  const std::vector<Case> cases = {
      {"{", "有限備用地標檔案遺失或損壞。", "starter_pack_invalid"},
      {"[]", "有限備用地標格式無效。", "starter_pack_invalid"},
      {R"({"groups":{"postcard":{"_all":[]}}})", "備用地標缺少 decor 分組。",
       "starter_pack_invalid"},
      {R"({"groups":{"postcard":{"cafe":{}},"decor":{}}})", "有限備用地標格式無效。",
       "starter_pack_invalid"},
      {Json{{"groups", {{"postcard", {{"cafe", seventeen}}}, {"decor", Json::object()}}}}.dump(),
       "有限備用地標超過單分類上限。", "starter_pack_too_large"},
      {R"({"groups":{"postcard":{},"decor":{}}})", "有限備用地標總量異常。",
       "starter_pack_too_large"},
      {R"({"groups":{"postcard":{"a":[{"lat":1,"lng":2,"name":""}]},"decor":{}}})",
       "地標服務回傳了無效座標。", "invalid_poi_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const auto e = load_error(c.text);
    EXPECT_EQ(e.what(), c.message);
    EXPECT_EQ(e.code(), c.code);
  }
  EXPECT_EQ(load_error("").code(), "starter_pack_invalid");
  try {
    (void)load_starter_pois(dir_.path() / "missing.json");
    ADD_FAILURE();
  } catch (const CloudPoiError& e) {
    EXPECT_STREQ(e.what(), "有限備用地標檔案遺失或損壞。");
  }
}

TEST_F(StarterPackTest, ShippedPackLoads) {
  const StarterPack pack = load_starter_pois();
  EXPECT_FALSE(pack.at("postcard").empty());
  EXPECT_FALSE(pack.at("decor").empty());
}

TEST_F(StarterPackTest, PickingNarrowsSoftly) {
  const Json doc = {{"groups",
                     {{"postcard",
                       {{"_all",
                         {poi("台北", "night_market", 8, 25.03, 121.5), poi("東京", "landmark", 9),
                          poi("大阪", "landmark", 9), poi("首爾", "palace", 9)}},
                        {"cafe", {poi("咖啡", "cafe", 9)}}}},
                      {"decor", {{"plant", {poi("植物", "plant", 1)}}}}}}};
  const StarterPack pack = load_starter_pois(write(doc));
  auto pick = [&](const std::string& group, const std::string& tag, std::optional<double> tz,
                  bool no_tw, std::set<std::string> recent = {}) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i)
      seen.insert(choose_starter_poi(pack, group, tag, tz, no_tw, recent).name);
    return seen;
  };
  using Names = std::set<std::string>;
  EXPECT_EQ(pick("postcard", "cafe", 9, false), Names{"咖啡"});
  // No list of its own: the _all list narrowed to the tag.
  EXPECT_EQ(pick("postcard", "palace", 9, false), Names{"首爾"});
  // A tag nobody has leaves the _all list, then the offset narrows it.
  EXPECT_EQ(pick("postcard", "beach", 8, false), Names{"台北"});
  EXPECT_EQ(pick("postcard", "", 8, true), Names{"台北"});  // Taiwan alone: the filter yields
  EXPECT_EQ(pick("postcard", "landmark", 9, false, {"東京"}), Names{"大阪"});
  // Everything recent: one of them anyway.
  EXPECT_EQ(pick("postcard", "landmark", 9, false, {"東京", "大阪"}), (Names{"大阪", "東京"}));
  EXPECT_EQ(pick("anything", "", -5, false).size(), 4u);
  EXPECT_EQ(pick("decor", "plant", 3, false), Names{"植物"});
  try {
    // The group has neither the tag nor an _all list.
    (void)choose_starter_poi(pack, "decor", "cafe", 9, false, {});
    ADD_FAILURE();
  } catch (const CloudPoiError& e) {
    EXPECT_EQ(e.code(), "starter_pack_empty");
    EXPECT_STREQ(e.what(), "有限備用地標沒有符合條件的資料。");
  }
}

TEST(DiceHistoryTest, KeepsTheLastThirtyAcrossThreads) {
  DiceHistory history;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&history, t] {
      for (int i = 0; i < 25; ++i) history.add(std::to_string(t * 100 + i));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(history.names().size(), 30u);
  history.add("last");
  EXPECT_EQ(history.names().back(), "last");
  EXPECT_EQ(history.to_json().size(), 30u);
}

}  // namespace
}  // namespace tarvolo
