// The joystick: step sizes and wrap, steering checks, and the worker against
// fake iPhone layers and a scripted command-line tool, with short ticks.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "engine/device_manager.h"
#include "engine/engine_error.h"
#include "fakes/fake_device_services.h"
#include "fakes/fake_location_services.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;
using Position = std::pair<double, double>;

// Degrees of latitude per metre, at 111 km per degree. The cases below assume a half-second tick,
// so 10 m/s moves 5 m, which is 5/111000 degrees.
constexpr double DEG_PER_METRE = 1.0 / 111000.0;

// Waits up to `timeout` for `done`; true when it came.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 2000ms) {
  // The deadline is taken once from the steady clock, so changes to the wall clock cannot stretch
  // or cut the wait.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The loop polls every 2 ms. `done` is checked before the deadline on each pass, so a
    // condition first met on the last poll still returns true.
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(JoystickStep, StepSizesPoleAndWrap) {
  struct Case {
    const char* what;
    double lat, lng, direction, speed;
    double want_lat, want_lng;
  };
  // A metre east covers 1/(111000·cos lat) degrees of longitude, so the north-east case divides
  // its east half by cos 25°.
  const double cos25 = std::cos(25.0 * std::numbers::pi / 180.0);
  const double half = std::sqrt(0.5);
  // Example for "east at 60°": 5 m/s gives 2.5 m, and cos 60° = 0.5, so the step is 2.5/55500
  // degrees. On the date line, 179.99999 plus 5/111000 passes 180, so 360 is taken off. Latitude
  // is held at ±89.999999. The last case expects the longitude scale to bottom out at 0.01, not at
  // cos 89.999999°.
  const Case cases[] = {
      {"north 10 m/s: 5 m", 25, 121, 0, 10, 25 + 5 * DEG_PER_METRE, 121},
      {"south", 25, 121, 180, 10, 25 - 5 * DEG_PER_METRE, 121},
      {"east at 60°: half scale", 60, 10, 90, 5, 60, 10 + 2.5 / (111000 * 0.5)},
      {"east at the equator", 0, 10, 90, 5, 0, 10 + 2.5 * DEG_PER_METRE},
      {"west at the equator", 0, 10, 270, 5, 0, 10 - 2.5 * DEG_PER_METRE},
      {"north-east", 25, 121, 45, 10, 25 + 5 * half * DEG_PER_METRE,
       121 + 5 * half * DEG_PER_METRE / cos25},
      {"speed 0 stays", 25, 121, 123, 0, 25, 121},
      {"east over the date line", 0, 179.99999, 90, 10, 0, 179.99999 + 5 * DEG_PER_METRE - 360},
      {"west over the date line", 0, -179.99999, 270, 10, 0, -179.99999 - 5 * DEG_PER_METRE + 360},
      {"180 itself is written as -180", 0, 180, 0, 10, 5 * DEG_PER_METRE, -180},
      {"north past the pole stops at the limit", 89.99999, 0, 0, 30, 89.999999, 0},
      {"south past the pole stops at the limit", -89.99999, 0, 180, 30, -89.999999, 0},
      {"a position beyond the limit starts from it", 90, 0, 180, 10, 89.999999 - 5 * DEG_PER_METRE,
       0},
      {"smallest longitude scale at the pole", 89.999999, 0, 90, 10, 89.999999,
       5 * DEG_PER_METRE / 0.01},
  };
  // Each result must match to 1e-11. It must also stay in range: |lat| at most 89.999999 and lng
  // in [-180, 180).
  for (const Case& c : cases) {
    const auto [lat, lng] = LocationSimulator::_joystick_next_position(
        c.lat, c.lng, c.direction, c.speed, LocationSimulator::JOYSTICK_TICK_S);
    EXPECT_NEAR(lat, c.want_lat, 1e-11) << c.what;
    EXPECT_NEAR(lng, c.want_lng, 1e-11) << c.what;
    EXPECT_LE(std::fabs(lat), 89.999999) << c.what;
    EXPECT_GE(lng, -180.0) << c.what;
    EXPECT_LT(lng, 180.0) << c.what;
  }
  // Moving on east from the wrap keeps going the same way.
  auto [lat, lng] = LocationSimulator::_joystick_next_position(0, 179.99999, 90, 10, 0.5);
  // This second step starts from the already wrapped longitude. The expected total of 10 m east
  // minus 360 shows that it keeps counting up rather than jumping back.
  std::tie(lat, lng) = LocationSimulator::_joystick_next_position(lat, lng, 90, 10, 0.5);
  EXPECT_NEAR(lng, 179.99999 + 10 * DEG_PER_METRE - 360, 1e-11);
}

// A simulator on fake iPhone layers; the user data goes to a temporary folder.
class JoystickTest : public testing::Test {
 protected:
  // The same serial is used for the fake phone and for attaching, so the session finds the device
  // the fake layer lists.
  static constexpr const char* UDID = "00008110-JOYSTICK";

  // The fake phone is registered before the simulator is built, and every test gets a fresh
  // simulator.
  void SetUp() override {
    test::FakeIphone phone;
    phone.serial = UDID;
    iphones_->add(phone);
    sim_ = std::make_unique<LocationSimulator>(deps());
  }
  void TearDown() override { sim_.reset(); }

  // The joystick ticks every 10 ms, and a stop waits up to 1 s for the worker. Keep-alive is set
  // far apart so that only joystick writes show in the fake's `set:` count.
  SimulatorDeps deps() {
    SimulatorDeps d;
    d.device_services = iphones_;
    d.location_services = dvt_;
    d.joystick_tick = 10ms;
    d.joystick_stop_wait = 1s;
    d.keepalive_interval = 30s;  // out of the way: only joystick writes are counted
    d.native_window_second = 5ms;
    d.gpx_dir = data_.path() / "gpx";
    return d;
  }

  // An iPhone connected with or without the persistent link.
  void attach_iphone(bool persistent_link) {
    // This attaches the device to the session. Opening the persistent link is optional, so tests
    // can also drive writes without it.
    sim_->session().attach(UDID, DeviceInfo{UDID, "iPhone", "iPhone15,2", "17.4.1"});
    if (persistent_link) {
      ASSERT_TRUE(sim_->persistent_gps().connect(UDID, "17.4.1"));
    }
  }

  // Records every position the simulator reports.
  void observe() {
    // The callback can run on the worker thread, so `seen_` is only touched under `seen_mutex_`,
    // and `seen()` hands back a copy.
    sim_->set_location_callback([this](double lat, double lng) {
      std::lock_guard lock(seen_mutex_);
      seen_.emplace_back(lat, lng);
    });
  }
  std::vector<Position> seen() {
    std::lock_guard lock(seen_mutex_);
    return seen_;
  }

  // This is the same tick length the worker uses, so tests can recompute its steps exactly with
  // the public step function.
  double tick_s() const { return sim_->deps().joystick_tick.count(); }
  Joystick::Steering steering() const { return sim_->joystick().steering(); }

  // `data_` is declared before `data_env_`, so the folder exists before XDG_DATA_HOME points at it
  // for the fixture's lifetime.
  test::TempDir data_;
  test::ScopedEnv data_env_{"XDG_DATA_HOME", data_.path().string()};
  std::shared_ptr<test::FakeDeviceServices> iphones_ = std::make_shared<test::FakeDeviceServices>();
  std::shared_ptr<test::FakeLocationServices> dvt_ = std::make_shared<test::FakeLocationServices>();
  // `sim_` is declared after the fakes, so it is destroyed before them.
  std::unique_ptr<LocationSimulator> sim_;
  std::mutex seen_mutex_;
  std::vector<Position> seen_;
};

TEST_F(JoystickTest, SteeringNormalisesDirectionAndRefusesBadValues) {
  struct Case {
    double direction, speed;
    const char* error;  // nullptr: accepted
    double stored_direction;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Accepted directions wrap into [0, 360): -90 becomes 270, 450 becomes 90 and -720 becomes 0.
  // -1e-20 must store 0, although -1e-20 + 360 rounds to 360 in double. Speeds 0 and 30 are
  // allowed and 30.5 is not. Non-finite input gets its own message.
  const Case cases[] = {
      {-90, 5, nullptr, 270},
      {450, 5, nullptr, 90},
      {360, 5, nullptr, 0},
      {-720, 5, nullptr, 0},
      {-1e-20, 5, nullptr, 0},
      {90, 30, nullptr, 90},
      {90, 0, nullptr, 90},
      {90, 30.5, "搖桿速度必須介於 0 到 30 m/s。", 0},
      {90, -1, "搖桿速度必須介於 0 到 30 m/s。", 0},
      {nan, 5, "搖桿方向與速度必須是有限數值。", 0},
      {90, inf, "搖桿方向與速度必須是有限數值。", 0},
      {-inf, 5, "搖桿方向與速度必須是有限數值。", 0},
  };
  for (const Case& c : cases) {
    // Each case starts from a known steering of 12° at 1 m/s, so a refused value can be shown to
    // change nothing.
    sim_->update_joystick(12, 1);
    if (c.error) {
      try {
        sim_->update_joystick(c.direction, c.speed);
        // This is reached only when no InvalidValue was thrown.
        ADD_FAILURE() << c.direction << " " << c.speed << " was accepted";
      } catch (const InvalidValue& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      EXPECT_EQ(steering().direction, 12);  // nothing changed
      EXPECT_EQ(steering().speed, 1);
      continue;
    }
    sim_->update_joystick(c.direction, c.speed);
    EXPECT_EQ(steering().direction, c.stored_direction) << c.direction;
    EXPECT_EQ(steering().speed, c.speed);
  }
}

// With no device, start returns false, sets the offline message, makes no worker and leaves
// simulation off.
TEST_F(JoystickTest, StartRefusedWithoutDevice) {
  EXPECT_FALSE(sim_->start_joystick());
  EXPECT_EQ(sim_->connection_error(), "裝置已離線，請重新連接後再啟動搖桿。");
  EXPECT_FALSE(sim_->joystick().worker().valid());
  EXPECT_FALSE(sim_->is_simulating());

  // A connected iPhone that was unplugged meanwhile.
  attach_iphone(true);
  // The phone vanishes from the fake layer after it was attached. Start checks again, refuses, and
  // also forgets the udid.
  iphones_->remove(UDID);
  EXPECT_FALSE(sim_->start_joystick());
  EXPECT_EQ(sim_->connection_error(), "裝置已離線，請重新連接後再啟動搖桿。");
  EXPECT_FALSE(sim_->udid().has_value());
}

TEST_F(JoystickTest, MovesOneStepPerWrittenTickAndHoldsAtSpeedZero) {
  attach_iphone(true);
  observe();
  sim_->set_position(25.0, 121.0);
  // The start keeps the 45° direction but resets the speed to 0.
  sim_->update_joystick(45, 20);  // the start resets the speed, not the direction
  ASSERT_TRUE(sim_->start_joystick());
  EXPECT_TRUE(sim_->is_simulating());
  EXPECT_EQ(steering().speed, 0);
  EXPECT_EQ(steering().direction, 45);

  // Speed 0 holds: several ticks go by without a write.
  std::this_thread::sleep_for(100ms);
  // 100 ms is about ten ticks. At speed 0 none of them may write or report a position.
  EXPECT_EQ(dvt_->count("set:"), 0);
  EXPECT_TRUE(seen().empty());

  // 450° normalises to 90°, which is east.
  sim_->update_joystick(450, 10);  // east
  ASSERT_TRUE(eventually([&] { return seen().size() >= 4; }));
  sim_->stop_joystick();
  const auto steps = seen();
  const int writes = dvt_->count("set:");

  Position from{25.0, 121.0};
  // Each reported position must equal one exact step from the one before it. This shows the worker
  // moves on from its last position without skipping or doubling a tick.
  for (const Position& step : steps) {
    EXPECT_EQ(step, LocationSimulator::_joystick_next_position(from.first, from.second, 90, 10,
                                                               tick_s()));
    from = step;
  }
  // Every write produced exactly one reported position.
  EXPECT_EQ(writes, static_cast<int>(steps.size()));
  EXPECT_EQ(sim_->current_location(),
            (nlohmann::ordered_json{{"lat", from.first}, {"lng", from.second}, {"label", "搖桿"}}));

  // Stopped: no more writes, the speed is 0 and the rest stays.
  EXPECT_FALSE(sim_->joystick().worker().valid());
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(dvt_->count("set:"), writes);
  EXPECT_TRUE(sim_->is_simulating());
  EXPECT_EQ(steering().speed, 0);
  EXPECT_EQ(steering().direction, 90);
}

// The command-line quick set, scripted: calls 1 and 2 fail, 3 succeeds, then
// every call fails.
TEST_F(JoystickTest, FailedWritesRetryFromTheSamePositionAndThreeInARowEndTheWorker) {
  // The script appends its arguments to `tool-calls`, then exits 0 only when that file has exactly
  // three lines. So call 3 succeeds and every other call fails.
  const auto tool = data_.path() / "device-tool";
  const auto calls = data_.path() / "tool-calls";
  test::write_text(tool, "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\nn=$(wc -l < '" +
                             calls.string() + "')\n[ \"$n\" -eq 3 ]\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  // This points the simulator at the scripted tool. The phone is attached without the persistent
  // link, so writes go through the tool.
  test::ScopedEnv tool_env("TARVOLO_DEVICE_TOOL", tool.string());
  attach_iphone(false);
  observe();
  sim_->set_position(10.0, 20.0);
  ASSERT_TRUE(sim_->start_joystick());
  // The handle is copied before steering begins, so the test can join the worker even after the
  // simulator's field changes.
  const Worker worker = sim_->joystick().worker();
  sim_->update_joystick(0, 10);

  // Calls 1 and 2 fail, call 3 succeeds, and calls 4 to 6 fail: three in a row, so the worker ends
  // after six calls.
  ASSERT_TRUE(worker.join(3s)) << "the worker ends by itself";
  std::vector<std::string> lines;
  std::istringstream in(test::read_text(calls));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], lines[0]);  // a failed tick is tried again from the same position
  EXPECT_EQ(lines[2], lines[0]);
  EXPECT_NE(lines[3], lines[2]);  // after the success the next step goes on from there
  EXPECT_EQ(lines[5], lines[3]);

  const Position moved = LocationSimulator::_joystick_next_position(10.0, 20.0, 0, 10, tick_s());
  // Only the one successful write is reported and stored as the position.
  EXPECT_EQ(seen(), std::vector<Position>{moved});
  EXPECT_EQ(sim_->position().first, moved.first);
  EXPECT_EQ(sim_->connection_error(), "搖桿定位連續寫入失敗，請確認裝置連線與 Developer Mode。");
  EXPECT_FALSE(sim_->is_joystick_running());
  EXPECT_TRUE(sim_->joystick().worker().valid()) << "the field stays until the next stop or start";
}

TEST_F(JoystickTest, UnexpectedErrorEndsTheWorker) {
  attach_iphone(true);
  // The callback throws on the first reported position. The worker ends after exactly one write,
  // and the exception text ends up in connection_error.
  sim_->set_location_callback([](double, double) { throw std::runtime_error("observer broke"); });
  ASSERT_TRUE(sim_->start_joystick());
  const Worker worker = sim_->joystick().worker();
  sim_->update_joystick(0, 5);
  ASSERT_TRUE(worker.join(2s));
  EXPECT_EQ(sim_->connection_error(), "搖桿執行失敗：observer broke");
  EXPECT_EQ(dvt_->count("set:"), 1);
}

TEST_F(JoystickTest, TeleportDuringAWriteIsNotUndone) {
  attach_iphone(true);
  observe();
  // Every fake write now takes 60 ms.
  dvt_->set_delay_ms = 60;
  ASSERT_TRUE(sim_->start_joystick());
  sim_->update_joystick(0, 30);
  ASSERT_TRUE(eventually([&] { return !seen().empty(); }));
  // After the first report, 25 ms more puts the worker inside its next 60 ms write.
  std::this_thread::sleep_for(25ms);  // the next write is in flight now
  ASSERT_TRUE(sim_->teleport(-33.0, 151.0, "雪梨"));
  ASSERT_TRUE(eventually([&] { return seen().size() >= 3 && seen().back().first < 0; }));
  sim_->stop_joystick();
  // The position ends at the teleport target, not at a step computed from the old position. One 10
  // ms step at 30 m/s is only 0.3 m, well inside 0.01°.
  EXPECT_NEAR(sim_->position().first, -33.0, 0.01)
      << "the worker goes on from the teleported position";
  EXPECT_NEAR(sim_->position().second, 151.0, 0.01);
}

TEST_F(JoystickTest, WorkerStillWritingAfterTheStopWaitNeverComesBack) {
  sim_ = nullptr;
  SimulatorDeps d = deps();
  // A 20 ms stop wait is shorter than the 300 ms write set below, so the stop returns before the
  // old worker finishes.
  d.joystick_stop_wait = 20ms;
  sim_ = std::make_unique<LocationSimulator>(d);
  attach_iphone(true);
  observe();

  ASSERT_TRUE(sim_->start_joystick());
  sim_->update_joystick(0, 10);
  ASSERT_TRUE(eventually([&] { return !seen().empty(); }));
  dvt_->set_delay_ms = 300;
  std::this_thread::sleep_for(30ms);  // a slow write is in flight
  const Worker old = sim_->joystick().worker();
  sim_->stop_joystick();
  EXPECT_TRUE(old.is_alive()) << "the stop wait is shorter than the write";
  const auto position_at_stop = sim_->current_location();

  // A new start clears the stop event; the old worker must end all the same.
  dvt_->set_delay_ms = 0;
  // Even after the new start, the old worker's late write may not move the position, and only the
  // new worker stays alive.
  ASSERT_TRUE(sim_->start_joystick());
  EXPECT_EQ(sim_->current_location(), position_at_stop);
  ASSERT_TRUE(old.join(2s));
  EXPECT_EQ(sim_->current_location(), position_at_stop)
      << "the old worker's late write does not move it";
  EXPECT_TRUE(sim_->joystick().worker().is_alive());
}

TEST_F(JoystickTest, StopFromTheWorkerItselfDoesNotWaitForItself) {
  attach_iphone(true);
  // The stop is called on the worker's own thread. It must not wait for itself, so the worker ends
  // after one write and the handle is cleared.
  sim_->set_location_callback([this](double, double) { sim_->stop_joystick(); });
  ASSERT_TRUE(sim_->start_joystick());
  const Worker worker = sim_->joystick().worker();
  sim_->update_joystick(0, 5);
  ASSERT_TRUE(worker.join(2s));
  EXPECT_FALSE(sim_->joystick().worker().valid());
  EXPECT_EQ(dvt_->count("set:"), 1);
}

TEST_F(JoystickTest, StopSimulationAndDisconnectEndTheWorker) {
  attach_iphone(true);
  ASSERT_TRUE(sim_->start_joystick());
  Worker worker = sim_->joystick().worker();
  // Stopping the simulation ends the worker, turns simulation off and sends exactly one clear.
  ASSERT_TRUE(sim_->stop_simulation());
  EXPECT_FALSE(worker.is_alive());
  EXPECT_FALSE(sim_->is_simulating());
  EXPECT_EQ(dvt_->count("clear"), 1);

  // The link is opened again before the second start, which is then ended by disconnecting the
  // device. That also forgets the udid.
  ASSERT_TRUE(sim_->persistent_gps().connect(UDID, "17.4.1"));
  ASSERT_TRUE(sim_->start_joystick());
  worker = sim_->joystick().worker();
  sim_->update_joystick(0, 5);
  sim_->disconnect_device();
  EXPECT_FALSE(worker.is_alive());
  EXPECT_FALSE(sim_->udid().has_value());
}

TEST_F(JoystickTest, NativeLocationWindowStopsTheJoystick) {
  attach_iphone(true);
  ASSERT_TRUE(sim_->start_joystick());
  const Worker worker = sim_->joystick().worker();
  sim_->update_joystick(0, 5);
  // Opening the native window stops the joystick worker at once and sets the speed to 0.
  ASSERT_EQ(sim_->start_native_location_window(1).success, true);
  EXPECT_FALSE(worker.is_alive());
  EXPECT_EQ(steering().speed, 0);
}

TEST_F(JoystickTest, DestroyingTheSimulatorWaitsForAWriteInFlight) {
  attach_iphone(true);
  std::atomic<int> notified{0};
  sim_->set_location_callback([&notified](double, double) { ++notified; });
  ASSERT_TRUE(sim_->start_joystick());
  const Worker worker = sim_->joystick().worker();
  sim_->update_joystick(90, 10);
  ASSERT_TRUE(eventually([&] { return notified.load() > 0; }));
  // Writes now take 50 ms, and 20 ms later one is in flight. The reset must wait for it: the
  // worker is dead afterwards, and no write lands in the next 40 ms.
  dvt_->set_delay_ms = 50;
  std::this_thread::sleep_for(20ms);
  sim_.reset();
  EXPECT_FALSE(worker.is_alive());
  const int writes = dvt_->count("set:");
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(dvt_->count("set:"), writes);
}

}  // namespace
}  // namespace tarvolo
