#include <gtest/gtest.h>

#include <thread>

#include "engine/device_manager.h"
#include "fakes/fake_device_services.h"
#include "fakes/fake_location_services.h"
#include "fakes/fast_simulator.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class NativeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::FakeIphone phone;
    phone.serial = "U1";
    phone.values = test::iphone_values("iPhone", "iPhone15,2", "17.4.1");
    iphones_->add(phone);
    SimulatorDeps deps = test::fast_simulator_deps(dir_.path());
    deps.device_services = iphones_;
    deps.location_services = dvt_;
    deps.native_window_second = 20ms;  // a "second" of the window
    deps.keepalive_interval = 10ms;
    deps.walk_send_interval = 5ms;
    sim_ = std::make_unique<LocationSimulator>(deps);
    sim_->session().attach(
        "U1", DeviceInfo{"U1", "iPhone", "iPhone15,2", "17.4.1", true, DevicePlatform::ios, "USB"});
  }
  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3s) {
    return test::wait_until(condition, limit);
  }
  test::TempDir dir_;
  test::ScopedEnv data_{"XDG_DATA_HOME", dir_.path().string()};
  std::shared_ptr<test::FakeDeviceServices> iphones_ = std::make_shared<test::FakeDeviceServices>();
  std::shared_ptr<test::FakeLocationServices> dvt_ = std::make_shared<test::FakeLocationServices>();
  std::unique_ptr<LocationSimulator> sim_;
};

TEST_F(NativeWindowTest, RefusedWithoutSimulation) {
  const Json answer = sim_->start_native_location_window(15);
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["error"], "尚未啟用虛擬定位，無法切換原生定位。");
  EXPECT_EQ(answer["pause"]["active"], false);
}

TEST_F(NativeWindowTest, DurationIsClampedAndSecondOpeningIsAlreadyActive) {
  const std::pair<double, long long> cases[] = {{0, 1}, {-5, 1}, {90, 60}, {15.9, 15}};
  for (const auto& [asked, expected] : cases) {
    ASSERT_TRUE(sim_->teleport(25, 121, "家"));
    const Json answer = sim_->start_native_location_window(asked);
    ASSERT_EQ(answer["success"], true) << answer.dump();
    EXPECT_EQ(answer["pause"]["remaining_seconds"], expected) << asked;
    const Json again = sim_->start_native_location_window(asked);
    EXPECT_EQ(again["already_active"], true);
    EXPECT_LE(again["pause"]["remaining_seconds"].get<long long>(), expected);
    sim_->cancel_native_location_window();
  }
}

TEST_F(NativeWindowTest, TeleportedPositionComesBackWithKeepAlive) {
  ASSERT_TRUE(sim_->teleport(25.5, 121.5, "家"));
  ASSERT_EQ(sim_->start_native_location_window(2)["success"], true);
  EXPECT_FALSE(sim_->is_simulating());
  EXPECT_EQ(dvt_->count("clear"), 1);                // the phone is back on its own GPS
  EXPECT_FALSE(sim_->persistent_gps().connected());  // and the link is closed
  ASSERT_TRUE(wait_for([&] { return sim_->native_location_window_status()["active"] == false; }));
  EXPECT_TRUE(sim_->is_simulating());
  EXPECT_EQ(sim_->current_location(), Json({{"lat", 25.5}, {"lng", 121.5}, {"label", "家"}}));
  EXPECT_TRUE(sim_->persistent_gps().connected());
  EXPECT_TRUE(sim_->_monitor_thread.load().is_alive());
  EXPECT_EQ(
      sim_->native_location_window_status(),
      Json(
          {{"active", false}, {"remaining_seconds", 0}, {"restore_failed", false}, {"error", ""}}));
}

TEST_F(NativeWindowTest, PausedWalkComesBackPausedAtTheNearestPoint) {
  const std::vector<LocationSimulator::RoutePoint> route = {{0, 0}, {0.001, 0}, {0.002, 0}};
  ASSERT_TRUE(sim_->persistent_gps().connect("U1", "17.4.1"));
  ASSERT_TRUE(sim_->start_walk(route, 2000.0, true));
  ASSERT_TRUE(wait_for(
      [&] { return sim_->_current_lat.load() > 0.0013 && sim_->_current_lat.load() < 0.0019; }));
  sim_->toggle_reverse_walk();
  sim_->pause_walk();
  ASSERT_EQ(sim_->start_native_location_window(2)["success"], true);
  EXPECT_FALSE(sim_->is_walk_active());
  ASSERT_TRUE(wait_for([&] { return sim_->native_location_window_status()["active"] == false; }));
  const auto status = sim_->get_walk_status();
  EXPECT_TRUE(status.is_walking);
  EXPECT_TRUE(status.is_paused);
  EXPECT_TRUE(status.is_reversed);
  EXPECT_DOUBLE_EQ(status.speed, 2000.0);
  EXPECT_TRUE(sim_->_walk_active_loop.load());
  // From the route point nearest to where it was paused.
  EXPECT_EQ(sim_->_walk_current_index.load(), sim_->_current_lat.load() > 0.0015 ? 2u : 1u);
  sim_->stop_walk();
}

TEST_F(NativeWindowTest, StopDuringTheWindowCancelsTheRestore) {
  ASSERT_TRUE(sim_->teleport(10, 10));
  ASSERT_EQ(sim_->start_native_location_window(1)["success"], true);
  // The keep-alive may have re-sent the position before the window opened.
  const int written_before = dvt_->count("set:10.000000,10.000000");
  ASSERT_TRUE(sim_->stop_simulation());
  std::this_thread::sleep_for(80ms);  // past the window
  EXPECT_FALSE(sim_->is_simulating());
  EXPECT_EQ(dvt_->count("set:10.000000,10.000000"), written_before);  // never written again
  EXPECT_EQ(sim_->native_location_window_status()["active"], false);
}

TEST_F(NativeWindowTest, LostIphoneFailsTheRestore) {
  ASSERT_TRUE(sim_->teleport(10, 10));
  ASSERT_EQ(sim_->start_native_location_window(1)["success"], true);
  iphones_->remove("U1");
  ASSERT_TRUE(
      wait_for([&] { return sim_->native_location_window_status()["restore_failed"] == true; }));
  EXPECT_EQ(sim_->connection_error(), "裝置已離線，無法恢復虛擬定位。");
  EXPECT_FALSE(sim_->device().has_value());
  EXPECT_EQ(sim_->start_native_location_window(15)["error"],
            "尚未啟用虛擬定位，無法切換原生定位。");
}

// Every worker ends with the simulator, in its own time: it goes after a walk
// and the joystick ran, with the keep-alive running and a window that would
// sleep for a minute before restoring.
TEST_F(NativeWindowTest, SimulatorGoesPromptlyWithItsWorkersRunning) {
  SimulatorDeps deps = test::fast_simulator_deps(dir_.path());
  deps.device_services = iphones_;
  deps.location_services = dvt_;
  deps.joystick_tick = 5ms;
  deps.native_window_second = 4s;
  sim_ = std::make_unique<LocationSimulator>(deps);
  sim_->session().attach(
      "U1", DeviceInfo{"U1", "iPhone", "iPhone15,2", "17.4.1", true, DevicePlatform::ios, "USB"});

  ASSERT_TRUE(sim_->teleport(25.5, 121.5));
  ASSERT_TRUE(sim_->start_walk({{25.5, 121.5}, {25.501, 121.5}}, 2000.0, true));
  ASSERT_TRUE(wait_for([&] { return sim_->current_location()["lat"].get<double>() > 25.5; }));
  ASSERT_TRUE(sim_->start_joystick());  // ends the walk
  sim_->update_joystick(90, 30);
  ASSERT_TRUE(wait_for([&] { return sim_->current_location()["lng"].get<double>() > 121.5; }));
  sim_->stop_joystick();
  ASSERT_TRUE(sim_->teleport(25.5, 121.5));
  ASSERT_EQ(sim_->start_native_location_window(15)["success"], true);

  const auto start = std::chrono::steady_clock::now();
  sim_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s)
      << "the window's wait must wake when the simulator goes";
}

}  // namespace
}  // namespace tarvolo
