/*
 * These tests cover the timed switch of the phone to its own GPS. First the window runs alone on
 * scripted hooks, then inside a simulator on fake device and location layers. In the scripted
 * version, clear decides whether the switch works, and capture hands back a restore closure that
 * fails a set number of times before succeeding. The fixture gives the window a "second" of a few
 * milliseconds, so an N-second window lasts N times that. The tests check what the window ends,
 * and what it brings back afterwards: a teleported position, keep-alive, a paused walk, or a
 * restore that fails once the phone is gone.
 */
#include "engine/native_location_window.h"

#include <gtest/gtest.h>

#include <atomic>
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

// The window alone, on scripted hooks: a switch to the phone's own GPS that
// fails, and a way back that fails a given number of times.
struct ScriptedSimulator {
  // While false, the switch to native GPS always fails.
  bool clear_ok = false;
  int restore_failures = 0;  // restores that fail before one succeeds
  // This counts every restore call. It is atomic because the window may restore on its own thread.
  std::atomic<int> restores{0};
  std::string connection_error;

  NativeWindowHooks hooks() {
    NativeWindowHooks h;
    h.simulating = [] { return true; };
    h.verify_connection = [] { return true; };
    h.capture = [this]() -> NativeWindowHooks::Restore {
      // Each call increments `restores` and succeeds once the count passes `restore_failures`.
      // With 2, calls 1 and 2 fail and call 3 succeeds.
      return [this] { return ++restores > restore_failures; };
    };
    h.clear = [this] { return clear_ok; };
    h.connection_error = [this] { return connection_error; };
    return h;
  }
};

TEST(NativeLocationWindowTest, FailedSwitchRollsBackOrKeepsTheWayBackForTheNextStart) {
  {
    // The switch fails and the rollback works: nothing is held.
    ScriptedSimulator sim;
    NativeLocationWindow window(sim.hooks(), std::chrono::milliseconds(20));
    // The switch fails, and the rollback (restore 1) works, so nothing is left paused.
    const NativeWindowStart answer = window.start(15);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.error, "無法切換到原生定位。");
    EXPECT_FALSE(answer.pause.active);
    EXPECT_FALSE(answer.pause.restore_failed);
    EXPECT_EQ(sim.restores, 1);
  }
  // The rollback fails too: the next start tries the way back again, once
  // more in vain and then with success.
  ScriptedSimulator sim;
  // The first start's rollback is restore 1 and fails, so the answer carries the hook's
  // connection_error and the way back is held.
  sim.restore_failures = 2;
  sim.connection_error = "裝置已離線，無法恢復虛擬定位。";
  NativeLocationWindow window(sim.hooks(), std::chrono::milliseconds(20));
  NativeWindowStart answer = window.start(15);
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.error, "裝置已離線，無法恢復虛擬定位。");
  EXPECT_FALSE(answer.pause.active);
  EXPECT_TRUE(answer.pause.restore_failed);

  sim.connection_error.clear();
  // The retry (restore 2) fails too. The answer's error is empty, and the message comes only
  // through `pause.error`.
  answer = window.start(15);
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.error, "") << "a failed retry answers through the status only";
  EXPECT_TRUE(answer.pause.restore_failed);
  EXPECT_EQ(answer.pause.error, "無法恢復虛擬定位。");

  // Restore 3 succeeds. `restores` staying at 3 shows that this start made no new switch with its
  // own rollback.
  answer = window.start(15);
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(sim.restores, 3);
  EXPECT_FALSE(answer.pause.active);
  EXPECT_FALSE(answer.pause.restore_failed);
  EXPECT_EQ(answer.pause.error, "");
}

TEST(NativeLocationWindowTest, WayBackRunsOnceWhenDueAndNotAfterACancel) {
  ScriptedSimulator sim;
  sim.clear_ok = true;
  // With a 5 ms second, a 2 s window closes after about 10 ms and runs the restore exactly once.
  NativeLocationWindow window(sim.hooks(), std::chrono::milliseconds(5));
  ASSERT_TRUE(window.start(2).success);
  EXPECT_TRUE(window.status().active);
  ASSERT_TRUE(test::wait_until([&] { return !window.status().active; }));
  EXPECT_EQ(sim.restores, 1);

  ASSERT_TRUE(window.start(2).success);
  // A cancelled window never restores, even 40 ms later, well past its 10 ms.
  window.cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(sim.restores, 1);
}

class NativeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::FakeIphone phone;
    phone.serial = "U1";
    phone.values = test::iphone_values("iPhone", "iPhone15,2", "17.4.1");
    iphones_->add(phone);
    // Each window second is 20 ms.
    make_simulator(20ms);  // a "second" of the window
  }
  void make_simulator(std::chrono::milliseconds window_second) {
    // The old simulator is dropped first, so only one simulator uses the shared fakes at a time.
    // The new one is attached to U1 at once.
    sim_.reset();
    SimulatorDeps deps = test::fast_simulator_deps(dir_.path());
    deps.device_services = iphones_;
    deps.location_services = dvt_;
    deps.native_window_second = window_second;
    // Short keep-alive and walk intervals keep the restore and walk tests fast.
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
  const NativeWindowStart answer = sim_->start_native_location_window(15);
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.error, "尚未啟用虛擬定位，無法切換原生定位。");
  EXPECT_FALSE(answer.pause.active);
}

// Each window "second" is 2 s, so windows stay open across both calls and each is cancelled rather
// than waited out.
TEST_F(NativeWindowTest, DurationIsClampedAndSecondOpeningIsAlreadyActive) {
  // Long "seconds": the second opening must find the first still open on a
  // busy machine; every window is cancelled, so none is waited for.
  make_simulator(2s);
  // Asked durations are clamped to 1..60 and cut to whole seconds: 0 and -5 give 1, 90 gives 60,
  // and 15.9 gives 15.
  const std::pair<double, long long> cases[] = {{0, 1}, {-5, 1}, {90, 60}, {15.9, 15}};
  for (const auto& [asked, expected] : cases) {
    ASSERT_TRUE(sim_->teleport(25, 121, "家"));
    const NativeWindowStart answer = sim_->start_native_location_window(asked);
    ASSERT_TRUE(answer.success) << answer.error;
    EXPECT_EQ(answer.pause.remaining_seconds, expected) << asked;
    // A second opening succeeds, reports already_active, and shows no more time left than the
    // first.
    const NativeWindowStart again = sim_->start_native_location_window(asked);
    EXPECT_TRUE(again.success);
    EXPECT_TRUE(again.already_active);
    EXPECT_LE(again.pause.remaining_seconds, expected);
    sim_->cancel_native_location_window();
  }
}

TEST_F(NativeWindowTest, TeleportedPositionComesBackWithKeepAlive) {
  ASSERT_TRUE(sim_->teleport(25.5, 121.5, "家"));
  // The 2 s window lasts 40 ms here. While it is open, simulation is off, one clear was sent and
  // the link is closed.
  ASSERT_EQ(sim_->start_native_location_window(2).success, true);
  EXPECT_FALSE(sim_->is_simulating());
  EXPECT_EQ(dvt_->count("clear"), 1);                // the phone is back on its own GPS
  EXPECT_FALSE(sim_->persistent_gps().connected());  // and the link is closed
  ASSERT_TRUE(wait_for([&] { return sim_->native_location_window_status().active == false; }));
  // After the window, the teleported point and its label are back, the link is reconnected,
  // keep-alive runs, and the status is reset.
  EXPECT_TRUE(sim_->is_simulating());
  EXPECT_EQ(sim_->current_location(), Json({{"lat", 25.5}, {"lng", 121.5}, {"label", "家"}}));
  EXPECT_TRUE(sim_->persistent_gps().connected());
  EXPECT_TRUE(sim_->is_keepalive_running());
  const NativeWindowStatus closed = sim_->native_location_window_status();
  EXPECT_FALSE(closed.active);
  EXPECT_EQ(closed.remaining_seconds, 0);
  EXPECT_FALSE(closed.restore_failed);
  EXPECT_EQ(closed.error, "");
}

TEST_F(NativeWindowTest, PausedWalkComesBackPausedAtTheNearestPoint) {
  // Route points lie 0.001° apart along the meridian, and the wait stops the walk between the
  // second and third points.
  const std::vector<LocationSimulator::RoutePoint> route = {{0, 0}, {0.001, 0}, {0.002, 0}};
  ASSERT_TRUE(sim_->persistent_gps().connect("U1", "17.4.1"));
  ASSERT_TRUE(sim_->start_walk(route, 2000.0, true));
  ASSERT_TRUE(
      wait_for([&] { return sim_->position().first > 0.0013 && sim_->position().first < 0.0019; }));
  sim_->toggle_reverse_walk();
  sim_->pause_walk();
  ASSERT_EQ(sim_->start_native_location_window(2).success, true);
  EXPECT_FALSE(sim_->is_walk_active());
  ASSERT_TRUE(wait_for([&] { return sim_->native_location_window_status().active == false; }));
  const auto status = sim_->get_walk_status();
  EXPECT_TRUE(status.is_walking);
  EXPECT_TRUE(status.is_paused);
  EXPECT_TRUE(status.is_reversed);
  EXPECT_DOUBLE_EQ(status.speed, 2000.0);
  EXPECT_TRUE(sim_->walk_snapshot().loop);
  // From the route point nearest to where it was paused.
  EXPECT_EQ(sim_->walk_runner().route_index(), sim_->position().first > 0.0015 ? 2u : 1u);
  sim_->stop_walk();
}

TEST_F(NativeWindowTest, StopDuringTheWindowCancelsTheRestore) {
  ASSERT_TRUE(sim_->teleport(10, 10));
  ASSERT_EQ(sim_->start_native_location_window(1).success, true);
  // The keep-alive may have re-sent the position before the window opened.
  const int written_before = dvt_->count("set:10.000000,10.000000");
  ASSERT_TRUE(sim_->stop_simulation());
  // 80 ms is well past the 20 ms window, yet the cancelled restore never writes the position
  // again.
  std::this_thread::sleep_for(80ms);  // past the window
  EXPECT_FALSE(sim_->is_simulating());
  EXPECT_EQ(dvt_->count("set:10.000000,10.000000"), written_before);  // never written again
  EXPECT_FALSE(sim_->native_location_window_status().active);
}

TEST_F(NativeWindowTest, LostIphoneFailsTheRestore) {
  ASSERT_TRUE(sim_->teleport(10, 10));
  ASSERT_EQ(sim_->start_native_location_window(1).success, true);
  // The phone vanishes during the window, so the restore fails. The device is forgotten, and a
  // later start is refused as not simulating.
  iphones_->remove("U1");
  ASSERT_TRUE(
      wait_for([&] { return sim_->native_location_window_status().restore_failed == true; }));
  EXPECT_EQ(sim_->connection_error(), "裝置已離線，無法恢復虛擬定位。");
  EXPECT_FALSE(sim_->device().has_value());
  EXPECT_EQ(sim_->start_native_location_window(15).error, "尚未啟用虛擬定位，無法切換原生定位。");
}

// Every worker ends with the simulator, in its own time: it goes after a walk
// and the joystick ran, with the keep-alive running and a window that would
// sleep for a minute before restoring.
TEST_F(NativeWindowTest, SimulatorGoesPromptlyWithItsWorkersRunning) {
  SimulatorDeps deps = test::fast_simulator_deps(dir_.path());
  deps.device_services = iphones_;
  deps.location_services = dvt_;
  deps.joystick_tick = 5ms;
  // A 4 s "second" makes the 15 s window sleep a minute before restoring.
  deps.native_window_second = 4s;
  sim_ = std::make_unique<LocationSimulator>(deps);
  sim_->session().attach(
      "U1", DeviceInfo{"U1", "iPhone", "iPhone15,2", "17.4.1", true, DevicePlatform::ios, "USB"});

  ASSERT_TRUE(sim_->teleport(25.5, 121.5));
  ASSERT_TRUE(sim_->start_walk({{25.5, 121.5}, {25.501, 121.5}}, 2000.0, true));
  ASSERT_TRUE(wait_for([&] { return sim_->current_location()["lat"].get<double>() > 25.5; }));
  // Starting the joystick ends the walk.
  ASSERT_TRUE(sim_->start_joystick());  // ends the walk
  sim_->update_joystick(90, 30);
  ASSERT_TRUE(wait_for([&] { return sim_->current_location()["lng"].get<double>() > 121.5; }));
  sim_->stop_joystick();
  ASSERT_TRUE(sim_->teleport(25.5, 121.5));
  ASSERT_EQ(sim_->start_native_location_window(15).success, true);

  const auto start = std::chrono::steady_clock::now();
  // Destroying the simulator must end the walk, joystick, keep-alive and window workers within 10
  // s, which also wakes the window's minute-long wait.
  sim_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s)
      << "the window's wait must wake when the simulator goes";
}

}  // namespace
}  // namespace tarvolo
