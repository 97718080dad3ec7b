// The home-return mode inside the simulator, on a fake iPhone: its jumps go
// through teleport, every take-over stops it, the native-location window
// pauses and resumes it.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "engine/device_manager.h"
#include "engine/home_return_support.h"
#include "fakes/fake_device_services.h"
#include "fakes/fake_location_services.h"
#include "fakes/fast_simulator.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::counting_picker;
using test::HOME;
using test::HOME_LABEL;
using test::Jump;
using test::SteppedWaits;

class SimulatorHomeReturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::FakeIphone phone;
    phone.serial = "U1";
    phone.values = test::iphone_values("iPhone", "iPhone15,2", "17.4.1");
    iphones_->add(phone);
    SimulatorDeps deps = test::fast_simulator_deps(dir_.path());
    deps.device_services = iphones_;
    deps.location_services = dvt_;
    // The 20 ms native_window_second and 10 ms keepalive keep the native-location window test far
    // inside its 3 s polling limit.
    deps.native_window_second = 20ms;
    deps.keepalive_interval = 10ms;
    // The mode's interval waits and timestamps come from waits_, so tests step jumps by counting
    // waits instead of sleeping.
    deps.ruvo_clock = waits_.clock();
    sim_ = std::make_unique<LocationSimulator>(deps);
    attach();
    // The recorder may run on the mode's worker thread while recorded() reads on the test thread,
    // so both take mutex_.
    sim_->set_history_recorder([this](double lat, double lng, const std::string& label) {
      std::lock_guard lock(mutex_);
      recorded_.push_back({lat, lng, label});
    });
  }
  // Re-run after each take-over, because disconnect_device leaves no attached device for the next
  // start_ruvo.
  void attach() {
    sim_->session().attach(
        "U1", DeviceInfo{"U1", "iPhone", "iPhone15,2", "17.4.1", true, DevicePlatform::ios, "USB"});
  }
  std::vector<Jump> recorded() {
    std::lock_guard lock(mutex_);
    return recorded_;
  }
  test::TempDir dir_;
  // Declared after dir_ so the temp path exists when XDG_DATA_HOME is pointed at it, since members
  // initialize in declaration order.
  test::ScopedEnv data_{"XDG_DATA_HOME", dir_.path().string()};
  std::shared_ptr<test::FakeDeviceServices> iphones_ = std::make_shared<test::FakeDeviceServices>();
  std::shared_ptr<test::FakeLocationServices> dvt_ = std::make_shared<test::FakeLocationServices>();
  SteppedWaits waits_;
  std::mutex mutex_;
  std::vector<Jump> recorded_;
  // Declared last so it is destroyed first, before the waits, fakes and recorder state it calls
  // into.
  std::unique_ptr<LocationSimulator> sim_;
};

TEST_F(SimulatorHomeReturnTest, JumpsGoThroughTeleportAndEveryTakeOverStopsTheMode) {
  struct Case {
    const char* what;
    std::function<void(LocationSimulator&)> take_over;
  };
  const Case cases[] = {
      {"stop_simulation", [](LocationSimulator& s) { EXPECT_TRUE(s.stop_simulation()); }},
      {"start_walk",
       [](LocationSimulator& s) {
         EXPECT_TRUE(s.start_walk({{25, 121}, {25.001, 121}}, 1.0));
       }},
      {"start_joystick", [](LocationSimulator& s) { EXPECT_TRUE(s.start_joystick()); }},
      {"disconnect_device", [](LocationSimulator& s) { s.disconnect_device(); }},
  };
  for (const Case& c : cases) {
    // waits_ is shared by every iteration, so the first wait of this start is counted from the
    // current total.
    const std::size_t waits_before = waits_.intervals().size();
    ASSERT_TRUE(sim_->start_ruvo(counting_picker(), HOME, 5)) << c.what << sim_->connection_error();
    // The first wait begins only after the home jump, so from here the current location is home.
    ASSERT_TRUE(waits_.reached(waits_before + 1)) << c.what;
    EXPECT_EQ(sim_->current_location(),
              Json({{"lat", 25.04}, {"lng", 121.56}, {"label", HOME_LABEL}}))
        << c.what;
    EXPECT_EQ(recorded().back().label, HOME_LABEL) << c.what;
    c.take_over(*sim_);
    EXPECT_EQ(sim_->get_ruvo_status()["running"], false) << c.what;
    // Undo whatever the take-over started and re-attach, so the next case starts from a connected,
    // idle simulator.
    sim_->stop_walk();
    sim_->stop_joystick();
    attach();
  }
  // Each of the four cases wrote home once through the fake location services, so that set command
  // is counted at least four times.
  EXPECT_GE(dvt_->count("set:25.040000,121.560000"), 4);
}

TEST_F(SimulatorHomeReturnTest, RefusedStartIsTheConnectionErrorAndLeavesTheWalk) {
  ASSERT_TRUE(sim_->start_walk({{25, 121}, {25.001, 121}}, 1.0));
  // The walk is valid and only the anchor at 0,0 is refused; the refusal leaves the running walk
  // alone while connection_error carries the message.
  EXPECT_FALSE(sim_->start_ruvo(counting_picker(), Json{{"lat", 0}, {"lng", 0}}, 5));
  EXPECT_EQ(sim_->connection_error(), "Ruvo回家的真實位置超出有效範圍。");
  EXPECT_TRUE(sim_->is_walk_active());
  // An accepted start ends the walk first.
  ASSERT_TRUE(sim_->start_ruvo(counting_picker(), HOME, 5));
  EXPECT_FALSE(sim_->is_walk_active());
  EXPECT_TRUE(sim_->stop_ruvo());
}

TEST_F(SimulatorHomeReturnTest, NativeWindowPausesARunningModeAndResumesIt) {
  // Runs once with the mode running and once with it already paused before the window opens.
  for (const bool paused_before : {false, true}) {
    const std::size_t waits_before = waits_.intervals().size();
    ASSERT_TRUE(sim_->start_ruvo(counting_picker(), HOME, 5));
    ASSERT_TRUE(waits_.reached(waits_before + 1));
    if (paused_before) {
      ASSERT_TRUE(sim_->pause_ruvo());
    }
    ASSERT_EQ(sim_->start_native_location_window(1).success, true);
    EXPECT_EQ(sim_->get_ruvo_status()["paused"], true) << paused_before;
    ASSERT_TRUE(test::wait_until(
        [&] { return sim_->native_location_window_status().active == false; }, 3s));
    // Once the window ends, the mode is running again and its pause state is back to what it was
    // before the window.
    EXPECT_EQ(sim_->get_ruvo_status()["running"], true);
    EXPECT_EQ(sim_->get_ruvo_status()["paused"], paused_before);  // a paused mode stays paused
    ASSERT_TRUE(sim_->stop_ruvo());
  }
}

}  // namespace
}  // namespace tarvolo
