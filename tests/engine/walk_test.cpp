/*
 * Drives whole walks through a LocationSimulator built on fast test dependencies in a temporary
 * directory, recording every position it reports through the location callback. Some tests attach
 * an iPhone whose link goes to a FakeLocationServices, so positions written to the phone can be
 * compared with those shown; others attach an Android device with failing adb or an iPhone with a
 * missing tool, to reach the write-failure stop. Helpers fold recorded positions into the route
 * indices passed and slice positions after a mark, so tests can check order, turns and the absence
 * of jumps.
 */
#include <gtest/gtest.h>

#include <thread>

#include "engine/device_manager.h"
#include "engine/engine_error.h"
#include "fakes/fake_adb.h"
#include "fakes/fake_device_services.h"
#include "fakes/fake_location_services.h"
#include "fakes/fast_simulator.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;
using RoutePoint = LocationSimulator::RoutePoint;

class WalkTest : public ::testing::Test {
 protected:
  // The callback runs on the walk's thread, so it appends under the same mutex that positions()
  // and clear_positions() take.
  void SetUp() override {
    sim_ = std::make_unique<LocationSimulator>(test::fast_simulator_deps(dir_.path()));
    sim_->set_location_callback([this](double lat, double lng) {
      std::lock_guard lock(mutex_);
      positions_.push_back({lat, lng});
    });
  }
  // Stopping the walk before resetting the simulator leaves no walk running that could call the
  // callback capturing this fixture.
  void TearDown() override {
    sim_->stop_walk();
    sim_.reset();
  }
  std::vector<RoutePoint> positions() {
    std::lock_guard lock(mutex_);
    return positions_;
  }
  void clear_positions() {
    std::lock_guard lock(mutex_);
    positions_.clear();
  }
  // Route points the walk passed, in order, repeats folded.
  std::vector<int> visited(const std::vector<RoutePoint>& route) {
    std::vector<int> out;
    for (const auto& p : positions()) {
      for (int i = 0; i < static_cast<int>(route.size()); ++i) {
        // A position within 1e-5 degrees of a route point, about a metre, counts as that point;
        // repeated hits on the same index, as while waiting there, are recorded once.
        if (std::fabs(p.lat - route[i].lat) < 1e-5 && std::fabs(p.lng - route[i].lng) < 1e-5) {
          if (out.empty() || out.back() != i) out.push_back(i);
        }
      }
    }
    return out;
  }
  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3s) {
    return test::wait_until(condition, limit);
  }

  test::TempDir dir_;
  std::unique_ptr<LocationSimulator> sim_;
  std::mutex mutex_;
  std::vector<RoutePoint> positions_;
};

TEST_F(WalkTest, SegmentStepCounts) {
  // 100 m and 1 m at a speed that keeps duration / step as at 5 m/s with 0.3 s steps.
  const struct {
    double metres;
    std::size_t positions;
  } cases[] = {{100.0, 67}, {1.0, 2}, {0.2, 0}};
  // For 100 m, 20 s at 5 m/s divided into 0.3 s steps is about 66.7, and 67 positions are
  // expected; a 0.2 m segment emits none, so the checks below are skipped for it.
  for (const auto& c : cases) {
    clear_positions();
    const double dlat = c.metres / 111194.93;  // degrees of latitude on the 6371 km sphere
    sim_->walk_runner().walk_segment({10.0, 20.0}, {10.0 + dlat, 20.0}, 500.0);
    const auto got = positions();
    EXPECT_EQ(got.size(), c.positions) << c.metres << " m";
    if (!got.empty()) {
      EXPECT_NEAR(got.front().lat, 10.0, 6e-6);
      EXPECT_NEAR(got.back().lat, 10.0 + dlat, 6e-6);
      EXPECT_NEAR(got.back().lng, 20.0, 6e-6);
    }
  }
}

// Looping carries the walk from the last point back to the first, so the first seven visits read
// 0,1,2,0,1,2,0; one-way, it ends at point 2 with status keeping the requested speed and the last
// latitude.
TEST_F(WalkTest, LoopingOrderAndOneWayEnd) {
  const std::vector<RoutePoint> route = {{25.0, 121.0}, {25.0005, 121.0}, {25.0005, 121.0005}};
  ASSERT_TRUE(sim_->start_walk(route, 2000.0, true));
  ASSERT_TRUE(wait_for([&] { return visited(route).size() >= 7; }));
  sim_->stop_walk();
  auto order = visited(route);
  order.resize(7);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 0, 1, 2, 0}));
  // Stopping a walk does not end the simulation itself.
  EXPECT_TRUE(sim_->is_simulating());

  clear_positions();
  ASSERT_TRUE(sim_->start_walk(route, 2000.0, false));
  ASSERT_TRUE(wait_for([&] { return !sim_->is_walk_active(); }));
  EXPECT_EQ(visited(route), (std::vector<int>{0, 1, 2}));
  const auto status = sim_->get_walk_status();
  EXPECT_FALSE(status.is_walking);
  EXPECT_DOUBLE_EQ(status.speed, 2000.0);
  EXPECT_NEAR(status.current_lat, 25.0005, 1e-5);
}

// A one-point route is refused without stopping or altering the walk already running.
TEST_F(WalkTest, OnePointIsRefusedAndLeavesTheWalkAlone) {
  const std::vector<RoutePoint> route = {{1, 1}, {1.001, 1}};
  ASSERT_TRUE(sim_->start_walk(route, 5.0, true));
  EXPECT_FALSE(sim_->start_walk({{2, 2}}, 5.0, false));
  EXPECT_TRUE(sim_->is_walk_active());
}

// Reversing mid-segment heads back to point 0 without reaching point 1; a reversed one-way walk
// then waits at the start until reversed again, after which it runs forward to the end.
TEST_F(WalkTest, BackwardsWaitsAtTheStartThenGoesOn) {
  const std::vector<RoutePoint> route = {{0, 0}, {0.0005, 0}, {0.001, 0}};
  ASSERT_TRUE(sim_->start_walk(route, 1000.0, false));
  ASSERT_TRUE(
      wait_for([&] { return sim_->position().first > 0.0001 && sim_->position().first < 0.0004; }));
  EXPECT_TRUE(sim_->toggle_reverse_walk());  // mid-segment: turns at once and walks back to 0
  ASSERT_TRUE(wait_for([&] {
    const auto p = positions();
    return !p.empty() && std::fabs(p.back().lat) < 1e-5;
  }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(visited(route), (std::vector<int>{0}));  // never reached 1; waiting at the start
  EXPECT_TRUE(sim_->is_walk_active());
  // toggle_reverse_walk returns the new reversed state, so false here means forward again.
  EXPECT_FALSE(sim_->toggle_reverse_walk());
  ASSERT_TRUE(wait_for([&] { return !sim_->is_walk_active(); }));
  EXPECT_EQ(visited(route), (std::vector<int>{0, 1, 2}));
}

// A speed change keeps both the pause and the reversal; 30 is accepted, while 30.01, 0.29 and NaN
// throw InvalidValue, and with no walk update_walk_speed returns false.
TEST_F(WalkTest, SpeedChangeKeepsPauseAndDirection) {
  const std::vector<RoutePoint> route = {{0, 0}, {0.001, 0}, {0.002, 0}, {0.003, 0}};
  ASSERT_TRUE(sim_->start_walk(route, 2000.0, true));
  ASSERT_TRUE(
      wait_for([&] { return sim_->position().first > 0.0012 && sim_->position().first < 0.0025; }));
  sim_->pause_walk();
  sim_->toggle_reverse_walk();
  // The worker holds from its next step on.
  double held = sim_->position().first;
  ASSERT_TRUE(wait_for([&] {
    std::this_thread::sleep_for(15ms);
    const double now = sim_->position().first;
    // std::exchange stores the new reading and yields the old one, so this succeeds once two reads
    // 15 ms apart match, meaning the paused worker has finished its last step.
    return std::exchange(held, now) == now;
  }));
  EXPECT_TRUE(sim_->update_walk_speed(30.0));
  auto status = sim_->get_walk_status();
  EXPECT_TRUE(status.is_paused);
  EXPECT_TRUE(status.is_reversed);
  EXPECT_DOUBLE_EQ(status.speed, 30.0);
  std::this_thread::sleep_for(30ms);
  EXPECT_NEAR(sim_->position().first, held, 1e-5);  // still held while paused

  EXPECT_THROW(sim_->update_walk_speed(30.01), InvalidValue);
  EXPECT_THROW(sim_->update_walk_speed(0.29), InvalidValue);
  EXPECT_THROW(sim_->update_walk_speed(NAN), InvalidValue);
  sim_->stop_walk();
  EXPECT_FALSE(sim_->update_walk_speed(5.0));
}

// With no walk, reverse is refused yet pause still sets the paused flag; among equally near points
// nearest_index returns the first, so (0,0) at 1 and 3 gives 1.
TEST_F(WalkTest, ReverseWithoutWalkAndNearestTies) {
  EXPECT_FALSE(sim_->toggle_reverse_walk());
  const std::vector<RoutePoint> route{{1, 1}, {0, 0}, {2, 2}, {0, 0}};
  EXPECT_EQ(WalkRunner::nearest_index(route, 0.0, 0.0), 1u);
  EXPECT_EQ(WalkRunner::nearest_index(route, 1.9, 2.1), 2u);
  sim_->pause_walk();
  EXPECT_TRUE(sim_->get_walk_status().is_paused);
}

// With an iPhone attached and the link connected, walk positions become set calls on the fake;
// stop_walk ends the walk's sender and starts the keep-alive, and disconnect_device stops that.
TEST_F(WalkTest, IphoneWalkSendsThroughTheOpenLinkAndHandsOverOnStop) {
  auto deps = test::fast_simulator_deps(dir_.path());
  auto dvt = std::make_shared<test::FakeLocationServices>();
  deps.location_services = dvt;
  sim_ = std::make_unique<LocationSimulator>(deps);
  sim_->session().attach(
      "U1", DeviceInfo{"U1", "iPhone", "iPhone15,2", "17.4", true, DevicePlatform::ios, "USB"});
  ASSERT_TRUE(sim_->persistent_gps().connect("U1", "17.4"));
  ASSERT_TRUE(sim_->start_walk({{0, 0}, {0.0005, 0}}, 500.0, false));
  ASSERT_TRUE(wait_for([&] { return !sim_->is_walk_running(); }));
  const int sent = dvt->count("set:");
  EXPECT_GT(sent, 3);
  // The finished walk's sender keeps the last position alive.
  ASSERT_TRUE(wait_for([&] { return dvt->count("set:") > sent + 3; }));
  sim_->stop_walk();
  EXPECT_FALSE(sim_->walk_runner().sending());
  EXPECT_TRUE(sim_->is_keepalive_running());  // the keep-alive takes over
  sim_->disconnect_device();
  EXPECT_FALSE(sim_->is_keepalive_running());
}

// With no device attached the walk still moves the simulator's own position to the end point and
// leaves it simulating.
TEST_F(WalkTest, WalkWithoutDeviceMovesThePosition) {
  ASSERT_TRUE(sim_->start_walk({{10, 10}, {10.001, 10}}, 2000.0, false));
  ASSERT_TRUE(wait_for([&] { return !sim_->is_walk_running(); }));
  EXPECT_NEAR(sim_->position().first, 10.001, 1e-5);
  EXPECT_TRUE(sim_->is_simulating());
}

// The teleport returns false, yet the slow looping walk still stops and current_location already
// holds the new latitude.
TEST_F(WalkTest, TeleportStopsTheWalkWithoutWaiting) {
  ASSERT_TRUE(sim_->start_walk({{0, 0}, {0.01, 0}}, 1.0, true));
  EXPECT_FALSE(sim_->teleport(5, 5, "x"));  // no device: the write fails
  ASSERT_TRUE(wait_for([&] { return !sim_->is_walk_running(); }));
  EXPECT_EQ(sim_->current_location()["lat"], 5.0);
}

// Speed changes and reversals, checked on every position that reached the phone.
class WalkPlaceTest : public WalkTest {
 protected:
  // Replaces the base simulator with one wired to a fake phone, reinstalls the callback on it,
  // attaches an iOS 17.4 device and opens the link, so every walk here also writes through phone_.
  void SetUp() override {
    WalkTest::SetUp();
    auto deps = test::fast_simulator_deps(dir_.path());
    phone_ = std::make_shared<test::FakeLocationServices>();
    deps.location_services = phone_;
    sim_ = std::make_unique<LocationSimulator>(deps);
    sim_->set_location_callback([this](double lat, double lng) {
      std::lock_guard lock(mutex_);
      positions_.push_back({lat, lng});
    });
    sim_->session().attach(
        "U1", DeviceInfo{"U1", "iPhone", "iPhone15,2", "17.4", true, DevicePlatform::ios, "USB"});
    ASSERT_TRUE(sim_->persistent_gps().connect("U1", "17.4"));
  }
  // Latitudes written to the phone, from the `from`-th write on.
  std::vector<double> phone_lats(std::size_t from) {
    std::vector<double> out;
    for (const auto& call : phone_->calls()) {
      if (call.rfind("set:", 0) != 0) continue;
      // Skips the first from set calls; stod then reads the latitude after the four-character set:
      // prefix and stops at the comma.
      if (from > 0) {
        --from;
        continue;
      }
      out.push_back(std::stod(call.substr(4)));
    }
    return out;
  }
  // Marks taken just before an action let these slices ignore every position recorded before it.
  std::vector<double> shown_lats(std::size_t from) {
    std::vector<double> out;
    const auto all = positions();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].lat);
    return out;
  }
  double lat() { return sim_->position().first; }
  std::shared_ptr<test::FakeLocationServices> phone_;
};

// Beyond the jitter of a position and one step of a walk at 500 m/s, in degrees.
constexpr double SLACK = 5e-5;

TEST_F(WalkPlaceTest, SpeedChangeGoesOnFromWhereThePhoneIs) {
  // Legs of 1.1 km: going back to a route point would be a jump of hundreds of metres.
  const std::vector<RoutePoint> route = {{0, 0}, {0.01, 0}, {0.02, 0}};
  const struct {
    const char* name;
    bool paused, reversed;
  } cases[] = {
      {"walking", false, false}, {"paused", true, false}, {"paused, then reversed", true, true}};
  // Each case starts a fresh walk, waits until it is between 0.003 and 0.007 latitude, applies
  // pause and reversal, then sets 30 m/s; both shown and phone latitudes after the mark must start
  // near where it was and never step against the walk's direction by more than SLACK.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_->start_walk(route, 500.0, false));
    // This walk's own positions: the last case's end is not this one's.
    ASSERT_TRUE(wait_for([&] {
      const auto p = positions();
      return !p.empty() && p.back().lat > 0.003 && p.back().lat < 0.007;
    }));
    if (c.paused) sim_->pause_walk();
    if (c.reversed) sim_->toggle_reverse_walk();
    const double before = lat();
    const std::size_t shown_mark = positions().size();
    const std::size_t phone_mark = phone_->count("set:");

    ASSERT_TRUE(sim_->update_walk_speed(30.0));
    if (c.paused) {
      std::this_thread::sleep_for(20ms);
      EXPECT_NEAR(lat(), before, SLACK);  // held while paused
      sim_->resume_walk();
    }
    // sign flips the checks so that movement toward the start counts as progress in a reversed
    // walk.
    const double sign = c.reversed ? -1.0 : 1.0;
    // 30 m/s: a few metres on from where it was, in the walk's direction.
    ASSERT_TRUE(wait_for([&] { return sign * (lat() - before) > 3e-5; }, 10s))
        << lat() << " from " << before << (sim_->is_walk_active() ? " active" : " ended");
    sim_->stop_walk();
    for (const auto& lats : {shown_lats(shown_mark), phone_lats(phone_mark)}) {
      ASSERT_FALSE(lats.empty());
      EXPECT_NEAR(lats.front(), before, SLACK);
      for (std::size_t i = 1; i < lats.size(); ++i)
        ASSERT_GT(sign * (lats[i] - lats[i - 1]), -SLACK)
            << "jump at " << i << ": " << lats[i - 1] << " -> " << lats[i];
    }
    EXPECT_DOUBLE_EQ(sim_->get_walk_status().speed, 30.0);
    // Clearing here keeps the next case from counting this walk's positions as its own.
    clear_positions();
  }
}

// After a reversal between 0.001 and 0.003, no shown or phone latitude may pass the turning point
// again, and each step must not rise by SLACK or more.
TEST_F(WalkPlaceTest, ReversalTurnsAtOnceAndTheRouteGoesOnAfterwards) {
  const std::vector<RoutePoint> route = {{0, 0}, {0.005, 0}, {0.01, 0}};
  ASSERT_TRUE(sim_->start_walk(route, 500.0, false));
  ASSERT_TRUE(wait_for([&] { return lat() > 0.001 && lat() < 0.003; }));
  const double turned_at = lat();
  const std::size_t shown_mark = positions().size();
  const std::size_t phone_mark = phone_->count("set:");
  ASSERT_TRUE(sim_->toggle_reverse_walk());
  // Back to the start and waiting there, without first going on to point 1.
  ASSERT_TRUE(wait_for([&] { return std::fabs(lat()) < 1e-5; }));
  for (const auto& lats : {shown_lats(shown_mark), phone_lats(phone_mark)}) {
    ASSERT_FALSE(lats.empty());
    for (double l : lats) ASSERT_LT(l, turned_at + SLACK);
    for (std::size_t i = 1; i < lats.size(); ++i) ASSERT_LT(lats[i] - lats[i - 1], SLACK);
  }
  // Forward again: on to the end of the route (it may turn just short of
  // the first point when that was not yet reached).
  clear_positions();
  EXPECT_FALSE(sim_->toggle_reverse_walk());
  ASSERT_TRUE(wait_for([&] { return !sim_->is_walk_active(); }, 5s));
  auto order = visited(route);
  ASSERT_GE(order.size(), 2u);
  // Only the last two visited indices are compared, since the forward leg may start just short of
  // point 0.
  order.erase(order.begin(), order.end() - 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A walk whose positions do not reach the phone says so and stops.
TEST_F(WalkTest, AndroidWalkStopsAfterFailedWrites) {
  // Every adb command fails, so every Android write fails and the walk stops after
  // WALK_MAX_WRITE_FAILURES failures, the count the stop message states.
  test::FakeAdb adb;
  adb.set_scenario({{"*", 1, "", "error: device 'R5CT' not found"}});
  sim_->session().attach(
      "R5CT", DeviceInfo{"R5CT", "Pixel", "Pixel 7", "", true, DevicePlatform::android, "USB"});
  // Set before the walk so status can show that the failed walk left the position untouched.
  sim_->set_position(1.0, 2.0);
  ASSERT_TRUE(sim_->start_walk({{0, 0}, {0.01, 0}}, 5.0, false));
  ASSERT_TRUE(wait_for([&] { return !sim_->is_walk_active(); }, 10s));
  const auto status = sim_->get_walk_status();
  EXPECT_FALSE(status.is_walking);
  EXPECT_EQ(status.write_failures, LocationSimulator::WALK_MAX_WRITE_FAILURES);
  EXPECT_NE(status.write_error, "");
  EXPECT_EQ(status.stop_reason,
            "定位連續 3 次寫入失敗，已停止行走。請確認 Android 手機仍已連接，並允許模擬位置。");
  // Nothing reached the phone, so nothing moved.
  EXPECT_TRUE(positions().empty());
  EXPECT_EQ(status.current_lat, 1.0);
  EXPECT_EQ(status.current_lng, 2.0);
  const auto json = status.to_json();
  EXPECT_EQ(json["write_failures"], 3);
  EXPECT_EQ(json["stop_reason"], status.stop_reason);

  // The next walk starts with a clean record.
  sim_->session().detach();
  ASSERT_TRUE(sim_->start_walk({{0, 0}, {0.01, 0}}, 5.0, false));
  const auto fresh = sim_->get_walk_status();
  EXPECT_EQ(fresh.write_failures, 0);
  EXPECT_EQ(fresh.write_error, "");
  EXPECT_EQ(fresh.stop_reason, "");
}

// An iOS walk whose device tool path does not exist fails every write; it stops after at least 15
// failures with the tool-start text in write_error, and then its sender stops too.
TEST_F(WalkTest, IphoneWalkStopsWhenTheToolCannotStart) {
  const test::ScopedEnv tool("TARVOLO_DEVICE_TOOL", (dir_.path() / "no-such-tool").string());
  sim_->session().attach(
      "U1", DeviceInfo{"U1", "iPhone", "iPhone15,2", "17.4", true, DevicePlatform::ios, "USB"});
  ASSERT_TRUE(sim_->start_walk({{0, 0}, {0.01, 0}}, 5.0, true));
  ASSERT_TRUE(wait_for([&] { return !sim_->is_walk_active(); }, 10s));
  const auto status = sim_->get_walk_status();
  EXPECT_GE(status.write_failures, 15);
  EXPECT_NE(status.write_error.find("無法啟動 iPhone 定位工具"), std::string::npos)
      << status.write_error;
  EXPECT_EQ(status.stop_reason,
            "定位連續寫入失敗，已停止行走。請確認 iPhone 仍已連接並開啟開發者模式。");
  EXPECT_TRUE(wait_for([&] { return !sim_->walk_runner().sending(); }));
}

}  // namespace
}  // namespace tarvolo
