// Walk endpoints over real HTTP, with the fake adb as an Android phone.

#include <gtest/gtest.h>

#include <thread>

#include "api/api_fixture.h"
#include "fakes/fake_adb.h"
#include "fakes/fake_device_services.h"
#include "fakes/fake_location_services.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Fixture for the walk API. It gives the simulator fake device and location services plus very
// short walk timings, and it keeps a FakeAdb whose recorded writes the tests check.
class WalkEndpointsTest : public test::ApiFixture {
 protected:
  // The millisecond steps and waits let a whole walk end inside the test's status poll. For
  // example, the first test's route is about 11 m north plus 10 m east, which at 30 m/s is under a
  // second of walking against a poll of up to 6 s.
  SimulatorDeps simulator_deps() override {
    SimulatorDeps deps;
    deps.device_services = std::make_shared<test::FakeDeviceServices>();
    deps.location_services = std::make_shared<test::FakeLocationServices>();
    deps.walk_step_android = 100ms;
    deps.walk_step_ios = 5ms;
    deps.walk_min_wait = 1ms;
    deps.walk_pause_poll = 5ms;
    deps.walk_send_interval = 5ms;
    deps.walk_join = 3s;
    return deps;
  }
  // The emulator scenario is set before the base SetUp runs, so whatever that setup builds sees
  // adb_ already configured.
  void SetUp() override {
    adb_.set_scenario(test::emulator_scenario());
    test::ApiFixture::SetUp();
  }
  // Latitude and longitude pairs the fake adb recorded, in write order; the loop below unpacks
  // them as lat then lng.
  std::vector<std::pair<double, double>> written() const { return adb_.written_locations(); }
  test::FakeAdb adb_;
};

TEST_F(WalkEndpointsTest, AndroidWalkFollowsTheRoute) {
  ASSERT_EQ(call("POST", "/api/devices/connect", {{"udid", "EMU1"}}).second["success"], true);
  // An L-shaped route. The first leg moves north along longitude 121.0 and the second moves east
  // along latitude 25.0001, which lets the test below tell the legs apart.
  const Json route = Json::array({{{"lat", 25.0}, {"lng", 121.0}},
                                  {{"lat", 25.0001}, {"lng", 121.0}},
                                  {{"lat", 25.0001}, {"lng", 121.0001}}});
  auto [status, body] = call("POST", "/api/walk/start", {{"points", route}, {"speed", 30}});
  ASSERT_EQ(status, 200) << body.dump();
  // The whole body is compared, so a successful start must carry an empty error string.
  EXPECT_EQ(body, Json({{"success", true}, {"error", ""}}));
  EXPECT_EQ(call("GET", "/api/walk/status").second["is_walking"], true);
  // Polls at most 300 times at 20 ms, about 6 s, and stops as soon as is_walking turns false.
  for (int i = 0; i < 300 && call("GET", "/api/walk/status").second["is_walking"] == true; ++i)
    std::this_thread::sleep_for(20ms);
  const auto positions = written();
  ASSERT_GE(positions.size(), 4u);
  // Every write lies on the route (within the jitter), first leg then second, ending at the last
  // point.
  bool second_leg = false;
  for (const auto& [lat, lng] : positions) {
    // The 1e-5 degree tolerance is about 1.1 m of latitude. The corner point (25.0001, 121.0)
    // counts as on both legs.
    const bool on_first =
        std::fabs(lng - 121.0) < 1e-5 && lat > 25.0 - 1e-5 && lat < 25.0001 + 1e-5;
    const bool on_second =
        std::fabs(lat - 25.0001) < 1e-5 && lng > 121.0 - 1e-5 && lng < 121.0001 + 1e-5;
    EXPECT_TRUE(on_first || on_second) << lat << "," << lng;
    // Only a point strictly on the second leg flips the flag, so writes at the corner do not count
    // as having left the first leg.
    if (on_second && !on_first) second_leg = true;
    if (second_leg) {
      EXPECT_TRUE(on_second) << "went back to the first leg at " << lat << "," << lng;
    }
  }
  EXPECT_TRUE(second_leg);
  EXPECT_NEAR(positions.back().first, 25.0001, 1e-5);
  EXPECT_NEAR(positions.back().second, 121.0001, 1e-5);
  const Json status_after = call("GET", "/api/walk/status").second;
  EXPECT_EQ(status_after["is_walking"], false);
  // The speed given at start is still reported after the walk has ended.
  EXPECT_EQ(status_after["speed"], 30);
}

// Refusals before any walk, then pause, speed, resume, reverse and stop on a looping walk with no
// device connected.
TEST_F(WalkEndpointsTest, ControlAndRefusals) {
  auto [bad_status, bad] =
      call("POST", "/api/walk/start", {{"points", Json::array({{{"lat", 1}, {"lng", 1}}})}});
  EXPECT_EQ(bad_status, 400);
  EXPECT_EQ(bad["error"], "至少需要 2 個路徑點。");

  // Changing the speed with no walk running is a 409 conflict, not a 400.
  auto [no_walk, no_walk_body] = call("POST", "/api/walk/speed", {{"speed", 5}});
  EXPECT_EQ(no_walk, 409);
  EXPECT_EQ(no_walk_body["error"], "目前沒有正在進行的散步。");
  // A non-numeric string is refused, while the numeric string "2.5" further down is accepted.
  EXPECT_EQ(call("POST", "/api/walk/speed", {{"speed", "fast"}}).first, 400);
  // 31 is just above the 30 m/s upper bound. The custom walk below clamps 99 to 30 instead of
  // refusing it.
  auto [range, range_body] = call("POST", "/api/walk/speed", {{"speed", 31}});
  EXPECT_EQ(range, 400);
  EXPECT_EQ(range_body["error"], "散步速度必須介於 0.3 至 30 m/s。");
  // With no walk running, toggle_reverse still reports success but leaves is_reversed false; the
  // same call during the walk flips it to true.
  EXPECT_EQ(call("POST", "/api/walk/toggle_reverse").second,
            Json({{"success", true}, {"is_reversed", false}}));

  // No device: the walk still runs in the display.
  const Json route = Json::array({{{"lat", 0}, {"lng", 0}}, {{"lat", 0.01}, {"lng", 0}}});
  ASSERT_EQ(
      call("POST", "/api/walk/start", {{"points", route}, {"speed", 1}, {"loop", true}}).first,
      200);
  EXPECT_EQ(call("POST", "/api/walk/pause").second, Json({{"success", true}}));
  EXPECT_EQ(call("GET", "/api/walk/status").second["is_paused"], true);
  // The speed given as a string comes back as the number 2.5.
  EXPECT_EQ(call("POST", "/api/walk/speed", {{"speed", "2.5"}}).second,
            Json({{"success", true}, {"speed", 2.5}}));
  // A speed change leaves a paused walk paused.
  EXPECT_EQ(call("GET", "/api/walk/status").second["is_paused"], true);
  EXPECT_EQ(call("POST", "/api/walk/resume").second, Json({{"success", true}}));
  EXPECT_EQ(call("POST", "/api/walk/toggle_reverse").second["is_reversed"], true);
  // The simulator status reports the same walk under its own key, walking.
  EXPECT_EQ(call("GET", "/api/sim/status").second["walking"], true);
  EXPECT_EQ(call("POST", "/api/walk/stop").second, Json({{"success", true}}));
  EXPECT_EQ(call("GET", "/api/walk/status").second["is_walking"], false);
}

// The custom-walk text is split on newlines and spaces and also accepts a fullwidth comma and text
// labels. It parses four coordinates, and the adjacent duplicate folds them to three.
TEST_F(WalkEndpointsTest, CustomWalk) {
  auto [status, body] = call(
      "POST", "/api/walk/start_custom",
      {{"text", "A 25.0,121.0\nB 25.0001，121.0001 (dup) 25.0001, 121.0001\nC 25.0002,121.0002"},
       {"loops", "3"},
       {"speed", 99}});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["count"], 3);  // the adjacent repeat folds
  // Three points walked over three loops come out as 7 waypoints, not 3 × 3 = 9.
  EXPECT_EQ(body["total_waypoints"], 7);
  EXPECT_EQ(body["loops"], 3);
  // A speed of 99 is clamped to 30.0 here rather than refused.
  EXPECT_EQ(body["speed"], 30.0);
  call("POST", "/api/walk/stop");

  auto [few_status, few] = call("POST", "/api/walk/start_custom", {{"text", "25,121"}});
  EXPECT_EQ(few_status, 400);
  EXPECT_EQ(
      few,
      Json({{"success", false}, {"error", "至少需要 2 個座標，實際解析到 1 個"}, {"count", 1}}));
  // The text must be a JSON string, and a body that is not JSON at all is sent raw through
  // request() and also gets a 400.
  EXPECT_EQ(call("POST", "/api/walk/start_custom", {{"text", 5}}).first, 400);
  EXPECT_EQ(request("POST", "/api/walk/start_custom", "{bad")->status, 400);
  auto [huge_status, huge] =
      call("POST", "/api/walk/start_custom", {{"text", "1,1 2,2"}, {"loops", 1000000000000LL}});
  EXPECT_EQ(huge_status, 400);
  EXPECT_EQ(call("GET", "/api/walk/status").second["is_walking"], false);
}

}  // namespace
}  // namespace tarvolo
