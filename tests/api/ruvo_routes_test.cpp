// The home-return endpoints: the home check, the same-offset cities (zones at
// the given instant, daylight saving, blocked countries, duplicates), and the
// five endpoints over real HTTP with a fake iPhone and a fake position service.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "api/api_fixture.h"
#include "api/routes_ruvo.h"
#include "common/time_format.h"
#include "data/coordinate_timezone.h"
#include "engine/city_walk.h"
#include "fakes/fake_device_services.h"
#include "fakes/fake_location_services.h"
#include "fakes/fast_simulator.h"
#include "fakes/scripted_random.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// Serial of the fake device that SetUp registers and connect() posts as the udid; start refuses
// with 400 until this device is connected.
constexpr const char* IPHONE = "00008110-RUVO";
// Fixed millisecond instant handed to the home parser as "now", so the age checks are exact: NOW -
// 30000 is 30 000 ms old and on the limit, NOW - 30001 is past it.
constexpr std::int64_t NOW = 1'800'000'000'000;

// Builds the four home_* fields that the start endpoint and the parser read; each one takes any
// Json, so a case can pass a string, a null or an array.
Json home(Json lat, Json lng, Json accuracy, Json captured_at) {
  return Json{{"home_lat", std::move(lat)},
              {"home_lng", std::move(lng)},
              {"home_accuracy", std::move(accuracy)},
              {"home_captured_at_ms", std::move(captured_at)}};
}

TEST(RuvoHomeLocation, ChecksEveryField) {
  struct Case {
    Json data;
    const char* error;  // null: accepted
  };
  // The cases mark the limits. Accuracy must lie in 0..500, and the string "nan" reads as a number
  // that fails this range. A capture time may be up to 30000 ms old and never in the future. A
  // fractional number is cut, but a fractional string counts as missing. (0, 0) is refused on its
  // own, and then come the lat/lng type, finiteness and range checks.
  const Case cases[] = {
      {home(25.04, 121.56, 20, NOW - 1000), nullptr},
      {home("25.04", "121.56", "20", std::to_string(NOW)), nullptr},
      {home(25.04, 121.56, 500, NOW - 30000), nullptr},  // both limits are inclusive
      {home(25.04, 121.56, 20, static_cast<double>(NOW) - 0.5), nullptr},  // a number is cut
      {home(25.04, 121.56, 500.1, NOW), "真實位置精度不足，請到窗邊或戶外後重試。"},
      {home(25.04, 121.56, -1, NOW), "真實位置精度不足，請到窗邊或戶外後重試。"},
      {home(25.04, 121.56, "nan", NOW), "真實位置精度不足，請到窗邊或戶外後重試。"},
      {home(25.04, 121.56, 20, NOW - 30001), "真實位置已過期，請重新讀取後再試。"},
      {home(25.04, 121.56, 20, NOW + 1), "真實位置已過期，請重新讀取後再試。"},
      {home(25.04, 121.56, 20, nullptr), "真實位置缺少精度或擷取時間。"},
      {home(25.04, 121.56, nullptr, NOW), "真實位置缺少精度或擷取時間。"},
      {home(25.04, 121.56, 20, "1800000000000.5"), "真實位置缺少精度或擷取時間。"},
      {home(25.04, 121.56, 20, "soon"), "真實位置缺少精度或擷取時間。"},
      {home(25.04, 121.56, "good", NOW), "真實位置缺少精度或擷取時間。"},
      {home(0, 0, 20, NOW), "真實位置無效，請重新開啟定位服務後再試。"},
      {home("here", 121.56, 20, NOW), "需要有效的經緯度。"},
      {home(Json::array(), 121.56, 20, NOW), "需要有效的經緯度。"},
      {home(25.04, "inf", 20, NOW), "經緯度必須是有限數值。"},
      {home(95, 121.56, 20, NOW), "座標超出有效範圍。"},
  };
  // A case counts as accepted only if the parser returns; any InvalidInput must carry exactly the
  // expected message.
  for (const Case& c : cases) {
    try {
      const Json point = api::_parse_ruvo_home_location(c.data, NOW);
      EXPECT_EQ(c.error, nullptr) << c.data.dump() << " accepted";
      // Every accepted case, string inputs included, gives the same numeric point and the fixed
      // label.
      EXPECT_EQ(point, Json({{"lat", 25.04}, {"lng", 121.56}, {"label", "已記住的真實位置"}}))
          << c.data.dump();
    } catch (const api::InvalidInput& e) {
      // ASSERT stops the test here, so the message of a case that should pass is not compared
      // against a null pointer.
      ASSERT_NE(c.error, nullptr) << c.data.dump() << ": " << e.what();
      EXPECT_STREQ(e.what(), c.error) << c.data.dump();
    }
  }
}

// Kathmandu +5:45, Kolkata +5:30, Tokyo and Seoul +9, Pyongyang +9 but
// blocked, Sydney +10 in July and +11 in January.
const char* const CITIES = R"({
  "kathmandu": {"name": "加德滿都", "countryCode": "NP", "timeZone": "Asia/Kathmandu",
                "hotspots": [[27.7172, 85.324, "杜巴廣場"]]},
  "kolkata": {"name": "加爾各答", "countryCode": "IN", "timeZone": "Asia/Kolkata",
              "hotspots": [[22.5726, 88.3639, "維多利亞紀念堂"]]},
  "tokyo": {"name": "東京", "countryCode": "JP", "timeZone": " Asia/Tokyo ",
            "hotspots": [[35.6586, 139.7454, "東京鐵塔"], [35.7148, 139.7967, "淺草寺"]]},
  "pyongyang": {"name": "平壤", "countryCode": "kp", "timeZone": "Asia/Pyongyang",
                "hotspots": [[39.0392, 125.7625, "x"]]},
  "seoul": {"name": "", "countryCode": "KR", "timeZone": "Asia/Seoul",
            "hotspots": [[37.5796, 126.977, "景福宮"], [37.57960004, 126.97699996, "同一點"],
                         [0, 0, "原點"], [37.5], "not a spot", [95, 126, "超出"], ["37.5512", "126.9882", "N首爾塔"]]},
  "nowhere": {"name": "無處", "countryCode": "JP", "timeZone": "Mars/Olympus_Mons",
              "hotspots": [[35.1, 139.1, "x"]]},
  "empty": {"name": "空", "countryCode": "JP", "timeZone": "Asia/Tokyo", "hotspots": [[0, 0, "x"]]},
  "sydney": {"name": "雪梨", "countryCode": "AU", "timeZone": "Australia/Sydney",
             "hotspots": [[-33.8568, 151.2153, "雪梨歌劇院"]]}
})";

// Builds 12:00 UTC on the given calendar day through timegm; the other tm fields stay zero.
system_clock::time_point utc(int year, unsigned month, unsigned day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = static_cast<int>(month) - 1;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = 12;
  return system_clock::from_time_t(timegm(&tm));
}

TEST(RuvoCandidates, SameOffsetAtTheInstantWithoutBlockedOrDuplicatePoints) {
  const Json cities = Json::parse(CITIES);
  const auto january = utc(2027, 1, 15);
  const auto july = utc(2027, 7, 15);
  struct Case {
    double offset;
    system_clock::time_point at;
    std::vector<std::string> names;
  };
  // Offsets are in hours and are read at the given instant, with a 0.01 h tolerance. 5.745 is
  // 0.005 h from Kathmandu's 5.75 and matches, while 5.73 is 0.02 h away and matches nothing. At
  // +9, Tokyo matches despite the spaces around its zone name. Pyongyang (code "kp"), "empty"
  // (only an origin point) and "nowhere" (unknown zone) are all excluded. Sydney moves between +11
  // and +10.
  const Case cases[] = {
      {5.75, january, {"加德滿都"}},
      {5.5, january, {"加爾各答"}},
      {5.745, january, {"加德滿都"}},  // within 0.01 h
      {5.73, january, {}},
      {9, january, {"東京", "seoul"}},  // table order; an empty name gives the key
      {11, january, {"雪梨"}},
      {10, july, {"雪梨"}},
      {11, july, {}},
      {-3, july, {}},
  };
  for (const Case& c : cases) {
    const auto found = api::_ruvo_collect_same_timezone_cities(cities, c.offset, c.at);
    std::vector<std::string> names;
    for (const auto& city : found) names.push_back(city.name);
    EXPECT_EQ(names, c.names) << c.offset;
  }
  // Results keep table order, so nine[1] is Seoul.
  const auto nine = api::_ruvo_collect_same_timezone_cities(cities, 9, january);
  ASSERT_EQ(nine.size(), 2u);
  // Of Seoul's seven hotspot entries, two are left. The second entry is within about 1e-7 degrees
  // of the first. The others are [0,0], a one-element array, a bare string and a latitude of 95.
  ASSERT_EQ(nine[1].points.size(),
            2u);  // the duplicate, the origin and the broken entries are left out
  // The surviving second point came from string coordinates, which were read as numbers.
  EXPECT_DOUBLE_EQ(nine[1].points[1].lat, 37.5512);
  // An empty city table yields no candidates instead of an error.
  EXPECT_TRUE(api::_ruvo_collect_same_timezone_cities(Json::array(), 9, january).empty());
}

TEST(RuvoCandidates, PickerChoosesACityThenAPoint) {
  const Json cities = Json::parse(CITIES);
  const auto january = utc(2027, 1, 15);
  // The values are used in order. In the first call, 0.0 picks the first candidate city (Tokyo)
  // and 0.99 its last point. In the second call, 0.99 picks the last city (Seoul) and 0.0 its
  // first point. Labels are the fixed prefix plus the city name, or the key when the name is
  // empty.
  test::ScriptedRandom random({0.0, 0.99, 0.99, 0.0});
  EXPECT_EQ(api::_ruvo_pick_city_location(cities, 9, january, random),
            Json::array({35.7148, 139.7967, "Ruvo回家 · 東京"}));
  EXPECT_EQ(api::_ruvo_pick_city_location(cities, 9, january, random),
            Json::array({37.5796, 126.977, "Ruvo回家 · seoul"}));
  // No city is at +7 in January, so the picker throws rather than returning a point.
  try {
    (void)api::_ruvo_pick_city_location(cities, 7, january, random);
    ADD_FAILURE() << "picked without candidates";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "目前時區沒有可用的陸地點");
  }
}

// A position service that answers what the test set, and remembers the limits it was given.
class FakeCapture : public LocationCapture {
 public:
  // Records the limits it was asked for as doubles. It throws MacLocationError when error is set,
  // and otherwise returns fix_ stamped age_ms before the real clock.
  MacLocationSnapshot capture(double timeout, double accuracy, std::int64_t age) override {
    // Serialises concurrent captures and their writes to asked.
    std::lock_guard lock(mutex_);
    asked = {timeout, accuracy, static_cast<double>(age)};
    if (!error.empty()) throw MacLocationError(error);
    MacLocationSnapshot fix = fix_;
    // The stamp uses the real clock because the endpoint checks freshness against real time; an
    // age_ms of 45000 is past the 30000 limit.
    fix.captured_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             system_clock::now().time_since_epoch())
                             .count() -
                         age_ms;
    return fix;
  }
  std::mutex mutex_;
  // Timeout, accuracy and age from the last capture call, in that order.
  std::vector<double> asked;
  // A non-empty value makes capture throw with this text.
  std::string error;
  std::int64_t age_ms = 0;
  // Latitude, longitude, accuracy 35 and a capture time that capture always overwrites.
  MacLocationSnapshot fix_{25.04, 121.56, 35.0, 0};
};

class RuvoRoutesTest : public test::ApiFixture {
 protected:
  // The app runs against the fake device and position services, so location sets can be counted in
  // dvt_.
  SimulatorDeps simulator_deps() override {
    SimulatorDeps deps;
    deps.device_services = iphones_;
    deps.location_services = dvt_;
    deps.keepalive_interval = 30s;
    return deps;
  }
  // Hands the app the shared fake, so tests can change its age or error between requests.
  std::shared_ptr<LocationCapture> location_capture() override { return capture_; }
  // The device is added before the base SetUp runs; the city areas are installed afterwards.
  void SetUp() override {
    test::FakeIphone phone;
    phone.serial = IPHONE;
    iphones_->add(phone);
    test::ApiFixture::SetUp();
    // Adds a city at this computer's offset, so starts that fall back to the local offset can find
    // a candidate when that offset is whole.
    install_city_walk_areas(cities_at_local_offset());
  }
  void connect() {
    auto [status, body] = call("POST", "/api/devices/connect", {{"udid", IPHONE}});
    ASSERT_EQ(body["success"], true) << body.dump();
  }
  static double local_hours() {
    // The offset in seconds divided by 3600; for example, 19800 s gives 5.5.
    return static_cast<double>(local_utc_offset(system_clock::now())->count()) / 3600;
  }
  // Tokyo, and a city on a fixed zone at this computer's own offset.
  static Json cities_at_local_offset() {
    Json cities = Json::parse(CITIES);
    const double hours = local_hours();
    // Etc/GMT names carry the inverted sign, so a local +8 becomes "Etc/GMT-8". A fractional
    // offset adds no city at all.
    if (hours == std::floor(hours) && hours != 0) {
      const int h = static_cast<int>(hours);
      cities["here"] = {
          {"name", "本地"},
          {"countryCode", "XX"},
          {"timeZone", "Etc/GMT" + std::string(h > 0 ? "-" : "+") + std::to_string(std::abs(h))},
          {"hotspots", Json::array({Json::array({10.5, 20.5, "x"})})}};
    } else if (hours == 0) {
      // Offset 0 gets Etc/UTC instead of a signed Etc/GMT name.
      cities["here"] = {{"name", "本地"},
                        {"countryCode", "XX"},
                        {"timeZone", "Etc/UTC"},
                        {"hotspots", Json::array({Json::array({10.5, 20.5, "x"})})}};
    }
    return cities;
  }
  static Json fresh_home() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         system_clock::now().time_since_epoch())
                         .count();
    // Stamped with the current real time, so it is well inside the 30 s age limit when posted.
    return home(25.04, 121.56, 20, now);
  }
  std::shared_ptr<FakeCapture> capture_ = std::make_shared<FakeCapture>();
  // Member initialisers run before SetUp, so TARVOLO_DEVICE_TOOL already points at a path that
  // does not exist when the app starts.
  test::ScopedEnv no_tool_{"TARVOLO_DEVICE_TOOL", "/nonexistent/device-tool"};
  std::shared_ptr<test::FakeDeviceServices> iphones_ = std::make_shared<test::FakeDeviceServices>();
  std::shared_ptr<test::FakeLocationServices> dvt_ = std::make_shared<test::FakeLocationServices>();
};

TEST_F(RuvoRoutesTest, StartRunsTheWorkerAndTheOtherEndpointsDriveIt) {
  // Before anything starts, the status shows the 20 s default interval and an empty history.
  EXPECT_EQ(call("GET", "/api/ruvo/status"),
            std::make_pair(200, Json({{"running", false},
                                      {"paused", false},
                                      {"interval_s", 20.0},
                                      {"current", nullptr},
                                      {"history", Json::array()}})));
  // Pause and resume report false when nothing runs, while stop reports true anyway.
  EXPECT_EQ(call("POST", "/api/ruvo/pause"), std::make_pair(200, Json({{"success", false}})));
  EXPECT_EQ(call("POST", "/api/ruvo/resume"), std::make_pair(200, Json({{"success", false}})));
  EXPECT_EQ(call("POST", "/api/ruvo/stop"), std::make_pair(200, Json({{"success", true}})));
  // A valid home is still refused because no device is connected yet.
  EXPECT_EQ(call("POST", "/api/ruvo/start", fresh_home()),
            std::make_pair(400, Json({{"success", false}, {"error", "裝置已離線，請重新連接"}})));

  connect();
  Json body = fresh_home();
  body["interval"] = 1;
  // Offset given as a string; the answer echoes it as the number 9.0.
  body["user_tz"] = "9";
  auto [status, answer] = call("POST", "/api/ruvo/start", body);
  ASSERT_EQ(status, 200) << answer.dump();
  // The two cities are Tokyo and Seoul at +9.
  EXPECT_EQ(answer, Json({{"success", true},
                          {"interval_s", 1},
                          {"user_tz", 9.0},
                          {"same_timezone_city_count", 2},
                          {"sameday_city_count", 2}}));
  ASSERT_TRUE(test::wait_until(
      [&] { return call("GET", "/api/ruvo/status").second["current"].is_object(); }, 3s));
  Json ruvo = call("GET", "/api/ruvo/status").second;
  EXPECT_EQ(ruvo["running"], true);
  // The answer echoed the requested 1 s, but the running worker reports 5.0, so it uses no less
  // than 5 s.
  EXPECT_EQ(ruvo["interval_s"], 5.0);
  // The first jump goes to the remembered home point.
  EXPECT_EQ(ruvo["current"]["label"], "Ruvo回家 · 已記住的真實位置");
  // The position is set exactly once, with six decimals.
  EXPECT_EQ(dvt_->count("set:25.040000,121.560000"), 1);

  EXPECT_EQ(call("POST", "/api/ruvo/pause"), std::make_pair(200, Json({{"success", true}})));
  EXPECT_EQ(call("GET", "/api/ruvo/status").second["paused"], true);
  EXPECT_EQ(call("POST", "/api/ruvo/resume"), std::make_pair(200, Json({{"success", true}})));
  EXPECT_EQ(call("POST", "/api/ruvo/stop"), std::make_pair(200, Json({{"success", true}})));
  ruvo = call("GET", "/api/ruvo/status").second;
  EXPECT_EQ(ruvo["running"], false);
  EXPECT_EQ(ruvo["history"].size(), 1u);  // the last jumps survive a stop

  // The joystick's direct set stops the mode and says so.
  body["interval"] = "12";
  // A numeric string interval is accepted as is.
  ASSERT_EQ(call("POST", "/api/ruvo/start", body).second["interval_s"], 12);
  auto [set_status, set] = call("POST", "/api/joystick/set", {{"lat", 35.5}, {"lng", 139.25}});
  EXPECT_EQ(set_status, 200);
  // stopped_other reports that this mode was running and is now stopped; stopped_walk stays false
  // because no city walk ran.
  EXPECT_EQ(set["stopped_other"], true);
  EXPECT_EQ(set["stopped_walk"], false);
  EXPECT_EQ(call("GET", "/api/ruvo/status").second["running"], false);
  // A second set finds nothing running, so stopped_other is false.
  EXPECT_EQ(
      call("POST", "/api/joystick/set", {{"lat", 35.6}, {"lng", 139.25}}).second["stopped_other"],
      false);
}

TEST_F(RuvoRoutesTest, IntervalAndOffsetFallBack) {
  connect();
  const double local = local_hours();
  struct Case {
    Json interval, user_tz;
    long long want_interval;
    double want_tz;
  };
  // "7.5" is not a whole number and falls back to 20; 7.9 is cut to 7; a boolean gives 20. An
  // offset beyond ±14, a missing one or a non-number falls back to the local offset. " 30 " is
  // trimmed, and -3 is echoed unchanged.
  const Case cases[] = {
      {"7.5", 9, 20, 9},  // not a whole number
      {7.9, 9, 7, 9},     // cut toward zero
      {true, 9, 20, 9},
      {nullptr, 20, 20, local},  // beyond ±14: this computer's offset
      {" 30 ", nullptr, 30, local},
      {-3, "abc", -3, local},
  };
  for (const Case& c : cases) {
    Json body = fresh_home();
    if (!c.interval.is_null()) body["interval"] = c.interval;
    if (!c.user_tz.is_null()) body["user_tz"] = c.user_tz;
    auto [status, answer] = call("POST", "/api/ruvo/start", body);
    // At a fractional local offset no table city matches, so each case that falls back to the
    // local offset gets 409.
    if (std::fabs(local - std::round(local)) > 1e-9 && c.want_tz == local) {
      EXPECT_EQ(status, 409);  // no city at a fractional offset in this table
      continue;
    }
    ASSERT_EQ(status, 200) << body.dump() << answer.dump();
    EXPECT_EQ(answer["interval_s"], c.want_interval) << body.dump();
    EXPECT_DOUBLE_EQ(answer["user_tz"].get<double>(), c.want_tz) << body.dump();
    EXPECT_EQ(answer["success"], true);
  }
  // Whatever interval the last start echoed, -3 included, the running worker reports at least 5 s.
  EXPECT_GE(call("GET", "/api/ruvo/status").second["interval_s"].get<double>(), 5.0);
}

TEST_F(RuvoRoutesTest, BadHomeNoCityAndCaptureFailuresAreRefused) {
  connect();
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch())
          .count();
  // Limits as in the parser test, checked here against the real clock: 60 s old or 60 s ahead,
  // accuracy 900, the origin, a non-numeric latitude and a null accuracy.
  const std::pair<Json, std::pair<int, const char*>> cases[] = {
      {home(25.04, 121.56, 20, now - 60000), {400, "真實位置已過期，請重新讀取後再試。"}},
      {home(25.04, 121.56, 20, now + 60000), {400, "真實位置已過期，請重新讀取後再試。"}},
      {home(25.04, 121.56, 900, now), {400, "真實位置精度不足，請到窗邊或戶外後重試。"}},
      {home(0, 0, 20, now), {400, "真實位置無效，請重新開啟定位服務後再試。"}},
      {home("north", 121.56, 20, now), {400, "需要有效的經緯度。"}},
      {home(25.04, 121.56, nullptr, now), {400, "真實位置缺少精度或擷取時間。"}},
  };
  for (const auto& [body_without_tz, expected] : cases) {
    Json body = body_without_tz;
    body["user_tz"] = 9;
    EXPECT_EQ(
        call("POST", "/api/ruvo/start", body),
        std::make_pair(expected.first, Json({{"success", false}, {"error", expected.second}})))
        << body.dump();
  }
  Json body = fresh_home();
  // No table city is at -11, so the start is refused with 409 rather than 400.
  body["user_tz"] = -11;
  EXPECT_EQ(
      call("POST", "/api/ruvo/start", body),
      std::make_pair(409, Json({{"success", false}, {"error", "目前時區沒有可用的隨機地點。"}})));
  // A body that is not JSON is refused with 400 before any home check.
  EXPECT_EQ(request("POST", "/api/ruvo/start", "{not json")->status, 400);
  // None of the refused starts left the mode running.
  EXPECT_EQ(call("GET", "/api/ruvo/status").second["running"], false);

  // Without home fields this computer's position is taken.
  auto [status, answer] = call("POST", "/api/ruvo/start", {{"user_tz", 9}, {"home_lat", nullptr}});
  ASSERT_EQ(status, 200) << answer.dump();
  // The capture is asked for timeout 15, accuracy 500 and age 30000, the same accuracy and age
  // limits the parser enforces.
  EXPECT_EQ(capture_->asked, (std::vector<double>{15.0, 500.0, 30000.0}));
  ASSERT_TRUE(test::wait_until([&] { return dvt_->count("set:25.040000,121.560000") == 1; }, 3s));
  // The same age check applies to a captured fix: 45000 ms is too old.
  capture_->age_ms = 45000;  // a service that hands back an old fix is still refused
  EXPECT_EQ(call("POST", "/api/ruvo/start", {{"user_tz", 9}}),
            std::make_pair(
                400, Json({{"success", false}, {"error", "真實位置已過期，請重新讀取後再試。"}})));
  // The service's own error text is passed through unchanged as a 400.
  capture_->error = "定位服務已關閉，請在系統設定中開啟。";
  EXPECT_EQ(call("POST", "/api/ruvo/start", {{"user_tz", 9}}),
            std::make_pair(400, Json({{"success", false},
                                      {"error", "定位服務已關閉，請在系統設定中開啟。"}})));
}

class RuvoWithoutCaptureTest : public RuvoRoutesTest {
 protected:
  // With no capture service, a start without home fields has no position to use.
  std::shared_ptr<LocationCapture> location_capture() override { return nullptr; }
};

TEST_F(RuvoWithoutCaptureTest, AsksForAPointOnTheMap) {
  connect();
  EXPECT_EQ(
      call("POST", "/api/ruvo/start", {{"user_tz", 9}}),
      std::make_pair(
          400, Json({{"success", false},
                     {"error",
                      "這台電腦無法提供目前位置，請在地圖上點選你的真實位置後再啟動Ruvo回家。"}})));
  Json body = fresh_home();
  body["user_tz"] = 9;
  // A home point given in the body still starts the mode.
  EXPECT_EQ(call("POST", "/api/ruvo/start", body).second["success"], true);
}

}  // namespace
}  // namespace tarvolo
