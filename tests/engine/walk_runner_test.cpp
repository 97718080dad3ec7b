/*
 * Runs WalkRunner on hooks backed by fixture state instead of a device, so each test can see how
 * far the walk moved, how many link writes it made and whether stop handling ran. An atomic flag
 * switches Android writes to failing mid-walk, and all timings are cut to milliseconds so whole
 * walks end well inside the wait limits.
 */
#include "engine/walk_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/fast_simulator.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;

// A runner on fake hooks: what a walk does to the simulator, recorded.
class WalkRunnerTest : public ::testing::Test {
 protected:
  // Every lambda except android captures the fixture, so a runner built from these hooks shares
  // its position, counters and flags; android copies its flag in.
  WalkHooks hooks(bool android) {
    WalkHooks h;
    h.position = [this] {
      std::lock_guard lock(mutex_);
      return at_;
    };
    h.move = [this](double lat, double lng) {
      std::lock_guard lock(mutex_);
      at_ = {lat, lng};
      ++moves_;
    };
    h.android = [android] { return android; };
    h.write_android = [this](double, double) { return android_ok_.load(); };
    h.ios_link_connected = [] { return true; };
    h.ios_link_write = [this](double, double) {
      ++link_writes_;
      return true;
    };
    h.ios_link_error = [] { return std::string(); };
    h.udid = [] { return std::optional<std::string>("U1"); };
    h.tool_format = [] { return -1; };
    h.set_simulating = [this](bool on) { simulating_ = on; };
    h.after_stop = [this] { ++after_stops_; };
    return h;
  }
  // With 1 ms steps and 2 ms polls, a walk of about 55 m at 500 m/s ends far inside the 3 s waits.
  static WalkTimings fast() {
    WalkTimings t;
    t.step_ios = t.step_android = t.min_wait = 1ms;
    t.pause_poll = t.backwards_poll = t.send_interval = 2ms;
    return t;
  }
  int moves() {
    std::lock_guard lock(mutex_);
    return moves_;
  }

  std::mutex mutex_;
  std::pair<double, double> at_{0, 0};
  int moves_ = 0;
  std::atomic<bool> android_ok_{true};
  std::atomic<int> link_writes_{0}, after_stops_{0};
  std::atomic<bool> simulating_{false};
};

TEST_F(WalkRunnerTest, IphoneWalkMovesAndSendsOnlyThroughItsHooks) {
  WalkRunner runner(hooks(false), fast());
  ASSERT_TRUE(runner.start({{0, 0}, {0.0005, 0}}, 500.0, false));
  EXPECT_TRUE(simulating_);
  ASSERT_TRUE(test::wait_until([&] { return !runner.running(); }, 3s));
  // A fresh hooks object reads the same fixture position, so it shows where the walk left the
  // marker.
  EXPECT_NEAR(hooks(false).position().first, 0.0005, 1e-5);
  EXPECT_TRUE(test::wait_until([&] { return link_writes_ > 2; }, 3s));
  EXPECT_TRUE(runner.sending());  // the sender holds the last position
  runner.stop();
  // stop ends the sender and then runs after_stop once.
  EXPECT_FALSE(runner.sending());
  EXPECT_EQ(after_stops_, 1);
}

TEST_F(WalkRunnerTest, PausedWalkHoldsAndFailedAndroidWritesStopIt) {
  WalkRunner runner(hooks(true), fast());
  ASSERT_TRUE(runner.start({{0, 0}, {0.01, 0}}, 5.0, true));
  runner.pause();
  const int held = moves();
  std::this_thread::sleep_for(20ms);
  EXPECT_LE(moves(), held + 1);  // at most the step already under way
  // From here on every Android write fails, so the resumed walk stops after MAX_WRITE_FAILURES
  // consecutive failures and records a stop reason.
  android_ok_ = false;
  runner.resume();
  ASSERT_TRUE(test::wait_until([&] { return !runner.active(); }, 3s));
  const WalkStatus status = runner.status();
  EXPECT_EQ(status.write_failures, WalkRunner::MAX_WRITE_FAILURES);
  EXPECT_FALSE(status.stop_reason.empty());
}

}  // namespace
}  // namespace tarvolo
