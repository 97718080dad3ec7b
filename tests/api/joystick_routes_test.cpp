// The joystick endpoints over real HTTP, with fake iPhone layers and the fake
// adb as an Android phone; ticks are short.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "api/api_fixture.h"
#include "content/favorites_manager.h"
#include "fakes/fake_adb.h"
#include "fakes/fake_device_services.h"
#include "fakes/fake_location_services.h"

namespace tarvolo {
namespace {

using test::FakeAdbRule;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* IPHONE = "00008110-JOY";

// Fills one fake adb rule: a command pattern, the exit code, and the stdout and stderr to reply
// with.
FakeAdbRule rule(std::string match, int exit_code, std::string out = "", std::string err = "") {
  FakeAdbRule r;
  r.match = std::move(match);
  r.exit_code = exit_code;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// The rules run from specific commands to wildcard patterns. The final "*" rule matches anything
// and fails with exit 1 and an error line.
const std::vector<FakeAdbRule> PIXEL_ONLY = {
    rule("devices -l", 0, "List of devices attached\nPIX1   device usb:1-1 model:Pixel_7\n"),
    rule("devices", 0, "List of devices attached\nPIX1\tdevice\n"),
    rule("-s PIX1 shell getprop ro.product.model", 0, "Pixel 7\n"),
    rule("-s PIX1 shell getprop *", 1),
    rule("-s * shell appops get *", 0, "MOCK_LOCATION: allow"),
    rule("-s * shell appops set *", 0),
    rule("-s * shell cmd location providers *", 0),
    rule("*", 1, "", "error: unexpected command"),
};

template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class JoystickRoutesTest : public test::ApiFixture {
 protected:
  SimulatorDeps simulator_deps() override {
    SimulatorDeps deps;
    deps.device_services = iphones_;
    deps.location_services = dvt_;
    // A 20 ms tick keeps joystick movement visible within the tests' short waits and the 80 ms
    // still-check below.
    deps.joystick_tick = 20ms;
    deps.joystick_stop_wait = 2s;
    deps.keepalive_interval = 30s;
    deps.walk_step_ios = 5ms;
    deps.walk_min_wait = 1ms;
    deps.walk_pause_poll = 5ms;
    deps.walk_send_interval = 5ms;
    deps.walk_join = 3s;
    return deps;
  }
  void SetUp() override {
    test::FakeIphone phone;
    phone.serial = IPHONE;
    iphones_->add(phone);
    // Any "devices" command lists no Android phone and every other adb command fails, so only the
    // fake phone added above is connectable.
    adb_.set_scenario({rule("devices*", 0, "List of devices attached\n"), rule("*", 1)});
    test::ApiFixture::SetUp();
  }
  void connect(const std::string& udid) {
    auto [status, body] = call("POST", "/api/devices/connect", {{"udid", udid}});
    ASSERT_EQ(body["success"], true) << body.dump();
  }
  Json location() { return call("GET", "/api/location").second["location"]; }

  // TARVOLO_DEVICE_TOOL points at a path that does not exist, so no command-line tool is available
  // as a fallback for location writes.
  test::ScopedEnv no_tool_{"TARVOLO_DEVICE_TOOL", "/nonexistent/device-tool"};
  test::FakeAdb adb_;
  std::shared_ptr<test::FakeDeviceServices> iphones_ = std::make_shared<test::FakeDeviceServices>();
  std::shared_ptr<test::FakeLocationServices> dvt_ = std::make_shared<test::FakeLocationServices>();
};

TEST_F(JoystickRoutesTest, NothingWorksWithoutDevice) {
  EXPECT_EQ(call("POST", "/api/joystick/update", {{"direction", 0}, {"speed", 5}}),
            std::make_pair(
                409, Json({{"success", false}, {"error", "搖桿尚未啟動或已因連線失敗停止。"}})));
  EXPECT_EQ(call("POST", "/api/joystick/start"),
            std::make_pair(409, Json({{"success", false},
                                      {"error", "裝置已離線，請重新連接後再啟動搖桿。"}})));
  EXPECT_EQ(call("POST", "/api/joystick/set", {{"lat", 1}, {"lng", 2}}),
            std::make_pair(409, Json({{"success", false}, {"error", "裝置已離線，請重新連接。"}})));
  // Stopping with nothing running still answers 200.
  EXPECT_EQ(call("POST", "/api/joystick/stop"), std::make_pair(200, Json({{"success", true}})));
  // The start route answers GET with 405, showing it is registered for POST only.
  EXPECT_EQ(request("GET", "/api/joystick/start")->status, 405);
}

TEST_F(JoystickRoutesTest, SteerSetAndStopAnIphone) {
  connect(IPHONE);
  EXPECT_EQ(call("POST", "/api/joystick/start"),
            std::make_pair(200, Json({{"success", true}, {"error", ""}})));

  // Strings such as "90" and " 5 " are accepted as numbers, a missing field leaves the old value,
  // and 30 is the top speed allowed. "nan" parses but fails the finiteness check; "abc", arrays
  // and null fail as non-numbers.
  const std::pair<Json, std::pair<int, const char*>> updates[] = {
      {{{"direction", "90"}, {"speed", " 5 "}}, {200, nullptr}},
      {{{"speed", 30}}, {200, nullptr}},
      {Json::object(), {200, nullptr}},
      {{{"speed", 30.5}}, {400, "搖桿速度必須介於 0 到 30 m/s。"}},
      {{{"speed", -1}}, {400, "搖桿速度必須介於 0 到 30 m/s。"}},
      {{{"direction", "nan"}}, {400, "搖桿方向與速度必須是有限數值。"}},
      {{{"direction", "abc"}}, {400, "搖桿方向必須是數值。"}},
      {{{"direction", Json::array({1})}}, {400, "搖桿方向必須是數值。"}},
      {{{"direction", 0}, {"speed", nullptr}}, {400, "搖桿速度必須是數值。"}},
  };
  for (const auto& [body, expected] : updates) {
    auto [status, answer] = call("POST", "/api/joystick/update", body);
    EXPECT_EQ(status, expected.first) << body.dump();
    if (expected.second)
      EXPECT_EQ(answer, Json({{"success", false}, {"error", expected.second}})) << body.dump();
    else
      EXPECT_EQ(answer, Json({{"success", true}})) << body.dump();
  }
  EXPECT_EQ(request("POST", "/api/joystick/update", "not json")->status,
            200);  // read leniently as {}

  // Direct sets: bad input first.
  const std::pair<Json, const char*> bad_sets[] = {
      {{{"lat", "abc"}, {"lng", 2}}, "需要有效的 lat/lng。"},
      {{{"lat", 1}}, "需要有效的 lat/lng。"},
      {{{"lat", nullptr}, {"lng", 2}}, "需要有效的 lat/lng。"},
      {{{"lat", 91}, {"lng", 2}}, "座標超出有效範圍。"},
      {{{"lat", 1}, {"lng", -180.5}}, "座標超出有效範圍。"},
      {{{"lat", "inf"}, {"lng", 2}}, "座標超出有效範圍。"},
  };
  for (const auto& [body, error] : bad_sets)
    EXPECT_EQ(call("POST", "/api/joystick/set", body),
              std::make_pair(400, Json({{"success", false}, {"error", error}})))
        << body.dump();

  auto [set_status, set] = call("POST", "/api/joystick/set", {{"lat", "35.5"}, {"lng", 139.25}});
  EXPECT_EQ(set_status, 200);
  EXPECT_EQ(set, Json({{"success", true},
                       {"stopped_walk", false},
                       {"stopped_other", false},
                       {"location", {{"lat", 35.5}, {"lng", 139.25}, {"label", "搖桿"}}},
                       {"error", ""}}));
  // The fake location service records each set as "set:" followed by the coordinates with six
  // decimals.
  EXPECT_EQ(dvt_->count("set:35.500000,139.250000"), 1);
  EXPECT_EQ(favorites().get_history().back()["label"], "搖桿");

  // The worker was not stopped by the set: it goes on north from there.
  ASSERT_EQ(call("POST", "/api/joystick/update", {{"direction", 0}, {"speed", 20}}).first, 200);
  ASSERT_TRUE(eventually([&] { return location()["lat"].get<double>() > 35.5; }));
  const Json moved = location();
  EXPECT_EQ(moved["lng"], 139.25);
  EXPECT_EQ(moved["label"], "搖桿");

  EXPECT_EQ(call("POST", "/api/joystick/stop"), std::make_pair(200, Json({{"success", true}})));
  EXPECT_EQ(call("POST", "/api/joystick/update", {{"speed", 1}}).first, 409);
  const Json stopped = location();
  // 80 ms is four 20 ms ticks; an unchanged location afterward shows the worker really stopped.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(location(), stopped);
  // Stopping the joystick leaves the last position simulated rather than clearing it.
  EXPECT_EQ(call("GET", "/api/location").second["is_simulating"], true);
}

TEST_F(JoystickRoutesTest, ThreeFailedWritesEndTheWorkerAndSteeringAnswers409) {
  connect(IPHONE);
  ASSERT_EQ(call("POST", "/api/joystick/start").first, 200);
  const Json before = location();
  dvt_->set_error = "Broken pipe";  // the link closes; the command-line tool is missing too
  ASSERT_EQ(call("POST", "/api/joystick/update", {{"direction", 0}, {"speed", 10}}).first, 200);
  // The worker ends by itself after its writes fail, and is_joystick_running then reports false.
  ASSERT_TRUE(eventually([&] { return !app_->simulator().is_joystick_running(); }));
  EXPECT_EQ(call("POST", "/api/joystick/update", {{"direction", 0}, {"speed", 10}}),
            std::make_pair(
                409, Json({{"success", false}, {"error", "搖桿尚未啟動或已因連線失敗停止。"}})));
  EXPECT_EQ(app_->simulator().connection_error(),
            "搖桿定位連續寫入失敗，請確認裝置連線與 Developer Mode。");
  EXPECT_EQ(location(), before) << "no write went through, so the position did not move";

  // A direct set that cannot be written answers 502.
  auto [status, body] = call("POST", "/api/joystick/set", {{"lat", 1}, {"lng", 2}});
  EXPECT_EQ(status, 502);
  EXPECT_EQ(body["success"], false);
  EXPECT_EQ(body["error"], "定位寫入失敗，請確認 iPhone 仍已連接並開啟 Developer Mode。");
  // The 502 answer still echoes the requested location, lat 1.
  EXPECT_EQ(body["location"]["lat"], 1);

  // Starting again works once the phone takes writes again.
  dvt_->set_error.clear();
  // After the error is cleared, a new start succeeds and steering answers 200 again.
  ASSERT_EQ(call("POST", "/api/joystick/start").first, 200);
  EXPECT_EQ(call("POST", "/api/joystick/update", {{"speed", 1}}).first, 200);
}

TEST_F(JoystickRoutesTest, WalkAndJoystickTakeTheDeviceFromEachOther) {
  connect(IPHONE);
  const Json route =
      Json::array({{{"lat", 25.0}, {"lng", 121.0}}, {{"lat", 25.001}, {"lng", 121.0}}});
  // The walk loops, so it stays active until something stops it.
  auto start_walk = [&] {
    return call("POST", "/api/walk/start", {{"points", route}, {"speed", 5}, {"loop", true}}).first;
  };
  auto walking = [&] { return call("GET", "/api/walk/status").second["is_walking"] == true; };

  ASSERT_EQ(start_walk(), 200);
  ASSERT_TRUE(walking());
  // A direct set while walking stops the walk and reports stopped_walk true.
  auto [status, body] = call("POST", "/api/joystick/set", {{"lat", 10}, {"lng", 20}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["stopped_walk"], true);
  EXPECT_EQ(body["stopped_other"], false);
  EXPECT_EQ(body["location"], Json({{"lat", 10}, {"lng", 20}, {"label", "搖桿"}}));
  EXPECT_FALSE(walking());

  ASSERT_EQ(start_walk(), 200);
  ASSERT_EQ(call("POST", "/api/joystick/start").first, 200);
  EXPECT_FALSE(walking()) << "starting the joystick stops the walk";

  ASSERT_EQ(start_walk(), 200);
  EXPECT_EQ(call("POST", "/api/joystick/update", {{"speed", 1}}).first, 409)
      << "a new walk stops the joystick";
  EXPECT_EQ(call("POST", "/api/walk/stop").first, 200);
}

TEST_F(JoystickRoutesTest, AndroidPhoneIsSteeredThroughAdb) {
  adb_.set_scenario(PIXEL_ONLY);
  connect("PIX1");
  ASSERT_EQ(call("POST", "/api/joystick/start").first, 200);
  ASSERT_EQ(call("POST", "/api/joystick/update", {{"direction", 180}, {"speed", 30}}).first, 200);

  // Collects the value after each "--location" argument in the fake adb's recorded calls as a
  // latitude, in call order.
  auto writes = [&] {
    std::vector<double> lats;
    for (const auto& args : adb_.calls()) {
      auto it = std::find(args.begin(), args.end(), "--location");
      if (it != args.end() && std::next(it) != args.end())
        lats.push_back(std::stod(*std::next(it)));
    }
    return lats;
  };
  // The test waits up to 5 s for two writes, because each one goes through an adb process.
  ASSERT_TRUE(eventually([&] { return writes().size() >= 2; }, 5000ms));
  ASSERT_EQ(call("POST", "/api/joystick/stop").first, 200);
  const auto lats = writes();
  // With no position set beforehand, the walk south at direction 180 starts from
  // LocationSimulator::DEFAULT_LAT, so the first write lies below it.
  EXPECT_LT(lats[0], LocationSimulator::DEFAULT_LAT);
  EXPECT_LT(lats[1], lats[0]) << "south, one step after the other";
  const Json now = location();
  EXPECT_LE(now["lat"].get<double>(),
            lats[0]);  // a write still in flight at the stop is not taken over
  EXPECT_EQ(now["label"], "搖桿");
}

}  // namespace
}  // namespace tarvolo
