// The home-return worker on its own: jump order, failures that keep the
// jump's kind, pause and stop, refusals. Waits are stepped by the test.

#include "engine/home_return.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "engine/home_return_support.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::counting_picker;
using test::eventually;
using test::HOME;
using test::HOME_LABEL;
using test::Jump;
using test::SteppedWaits;

// Hooks that record teleports; a teleport fails while `fail_next` is above 0.
class FakeDevice {
 public:
  // Each call returns hooks that capture this, so the FakeDevice must outlive the HomeReturn
  // holding them; teleport records every attempt, failed ones included, before deciding the
  // result.
  HomeReturnHooks hooks() {
    HomeReturnHooks h;
    h.teleport = [this](double lat, double lng, const std::string& label) {
      std::lock_guard lock(mutex_);
      attempts_.push_back({lat, lng, label});
      // fail_next_ counts down, so fail_next(2) makes exactly the next two teleports return false.
      if (fail_next_ > 0) {
        --fail_next_;
        return false;
      }
      return true;
    };
    h.stop_movement = [this] { ++movement_stops_; };
    h.refuse = [this](const std::string& message) {
      std::lock_guard lock(mutex_);
      refusal_ = message;
    };
    return h;
  }
  std::vector<Jump> attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  std::string refusal() {
    std::lock_guard lock(mutex_);
    return refusal_;
  }
  void fail_next(int n) {
    std::lock_guard lock(mutex_);
    fail_next_ = n;
  }
  // Public and atomic so tests read it directly; stop_movement touches no other state and needs no
  // mutex.
  std::atomic<int> movement_stops_{0};

 private:
  std::mutex mutex_;
  std::vector<Jump> attempts_;
  std::string refusal_;
  int fail_next_ = 0;
};

// A target must be a three-element array whose first two items are numbers or numeric text,
// finite, in latitude and longitude range and not both zero; an empty or null label falls back to
// a default and a non-string label is turned into text, as 7 becomes "7".
TEST(HomeReturnTarget, NormalisesOrRefuses) {
  struct Case {
    Json target;
    bool ok;
    const char* error_or_label;
  };
  const std::string long_label(200, 'x');
  // 170 three-byte UTF-8 characters make 510 bytes; cutting at 160 characters must give exactly
  // the first 480 bytes.
  const std::string long_cjk = [] {
    std::string s;
    for (int i = 0; i < 170; ++i) s += "東";
    return s;
  }();
  const Case cases[] = {
      {Json::array({35.6, 139.7, "東京"}), true, "東京"},
      {Json::array({"35.6", " 139.7 ", "東京"}), true, "東京"},  // decimal text reads as a number
      {Json::array({35.6, 139.7, ""}), true, "Ruvo回家"},
      {Json::array({35.6, 139.7, nullptr}), true, "Ruvo回家"},
      {Json::array({35.6, 139.7, 7}), true, "7"},
      {Json::array({35.6, 139.7}), false, "Ruvo回家的候選位置格式無效。"},
      {Json::array({35.6, 139.7, "a", "b"}), false, "Ruvo回家的候選位置格式無效。"},
      {Json::object({{"lat", 1}, {"lng", 2}, {"x", 3}}), false, "Ruvo回家的候選位置格式無效。"},
      {Json::array({"north", 139.7, "x"}), false, "Ruvo回家的候選位置格式無效。"},
      {Json::array({true, 139.7, "x"}), false, "Ruvo回家的候選位置格式無效。"},
      {Json::array({nullptr, 139.7, "x"}), false, "Ruvo回家的候選位置格式無效。"},
      {Json::array({0, 0, "x"}), false, "Ruvo回家的候選位置超出有效範圍。"},
      {Json::array({90.5, 10, "x"}), false, "Ruvo回家的候選位置超出有效範圍。"},
      {Json::array({10, -180.1, "x"}), false, "Ruvo回家的候選位置超出有效範圍。"},
      {Json::array({"nan", 10, "x"}), false, "Ruvo回家的候選位置超出有效範圍。"},
      {Json::array({"inf", 10, "x"}), false, "Ruvo回家的候選位置超出有效範圍。"},
      {Json::array({0, 10, "x"}), true, "x"},  // one zero is a real place
  };
  for (const Case& c : cases) {
    if (c.ok) {
      const RuvoTarget t = HomeReturn::normalize_target(c.target);
      EXPECT_EQ(t.label, c.error_or_label) << c.target.dump();
    } else {
      try {
        (void)HomeReturn::normalize_target(c.target);
        // Reached only when no exception was thrown, meaning a case that should fail was accepted.
        ADD_FAILURE() << "accepted " << c.target.dump();
      } catch (const std::invalid_argument& e) {
        // Only std::invalid_argument is caught, so a refusal of another type escapes and fails the
        // test.
        EXPECT_STREQ(e.what(), c.error_or_label) << c.target.dump();
      }
    }
  }
  EXPECT_EQ(HomeReturn::normalize_target(Json::array({1, 2, long_label})).label,
            long_label.substr(0, 160));
  // Cut by characters, never inside one.
  EXPECT_EQ(HomeReturn::normalize_target(Json::array({1, 2, long_cjk})).label,
            long_cjk.substr(0, 160 * 3));
}

// Each refused start returns false, reports its message through the refuse hook, starts no worker
// and writes nothing to the device. The anchor takes only JSON numbers, so "25.0" is refused,
// while the interval also accepts numeric text, which is why "nan" reaches the finiteness check.
TEST(HomeReturnStart, RefusalsLeaveNoWorker) {
  struct Case {
    Json anchor;
    Json interval;
    const char* message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {Json::object(), 20, "Ruvo回家的真實位置格式無效。"},
      {Json{{"lat", "25.0"}, {"lng", 121.5}}, 20, "Ruvo回家的真實位置格式無效。"},
      {Json{{"lat", 25.0}}, 20, "Ruvo回家的真實位置格式無效。"},
      {Json(nullptr), 20, "Ruvo回家的真實位置格式無效。"},
      {Json{{"lat", 0}, {"lng", 0}}, 20, "Ruvo回家的真實位置超出有效範圍。"},
      {Json{{"lat", 91}, {"lng", 0}}, 20, "Ruvo回家的真實位置超出有效範圍。"},
      {Json{{"lat", 10}, {"lng", 181}}, 20, "Ruvo回家的真實位置超出有效範圍。"},
      {Json{{"lat", nan}, {"lng", 10}}, 20, "Ruvo回家的真實位置超出有效範圍。"},
      {HOME, "soon", "Ruvo回家的間隔秒數格式無效。"},
      {HOME, nullptr, "Ruvo回家的間隔秒數格式無效。"},
      {HOME, inf, "Ruvo回家的間隔秒數必須是有限數值。"},
      {HOME, "nan", "Ruvo回家的間隔秒數必須是有限數值。"},
  };
  for (const Case& c : cases) {
    // A fresh device and waits per case keep one case's refusal or attempts from showing up in the
    // next.
    FakeDevice device;
    SteppedWaits waits;
    HomeReturn ruvo(device.hooks(), waits.clock());
    EXPECT_FALSE(ruvo.start(counting_picker(), c.anchor, c.interval))
        << c.anchor.dump() << c.interval.dump();
    EXPECT_EQ(device.refusal(), c.message) << c.anchor.dump() << c.interval.dump();
    EXPECT_EQ(ruvo.status()["running"], false);
    EXPECT_TRUE(device.attempts().empty());
  }
}

TEST(HomeReturnWorker, AlternatesHomeAndCityAndKeepsTheLastJumps) {
  FakeDevice device;
  SteppedWaits waits;
  HomeReturn ruvo(device.hooks(), waits.clock());
  // Before any start the status shows a default interval of 20 s and no current jump or history.
  EXPECT_EQ(ruvo.status(), Json({{"running", false},
                                 {"paused", false},
                                 {"interval_s", 20.0},
                                 {"current", nullptr},
                                 {"history", Json::array()}}));
  ASSERT_TRUE(ruvo.start(counting_picker(), HOME, 1));
  // A start calls stop_movement once before its first jump.
  EXPECT_EQ(device.movement_stops_.load(), 1);  // a walk and the joystick give way
  ASSERT_TRUE(waits.reached(1));
  Json status = ruvo.status();
  EXPECT_EQ(status["running"], true);
  // The requested 1 s is raised to the 5 s floor.
  EXPECT_EQ(status["interval_s"], 5.0);  // lower bound
  EXPECT_EQ(status["current"]["label"], HOME_LABEL);
  EXPECT_EQ(status["current"]["lat"], 25.04);
  // The fixed clock adds 123456 µs to a whole second, so the timestamp text from index 19 on is
  // its fractional part.
  EXPECT_EQ(status["current"]["ts"].get<std::string>().substr(19), ".123456");

  // The worker jumps once before each wait, so after 24 releases there are 25 waits and 25 jumps.
  for (int i = 1; i < 25; ++i) {
    waits.release();
    ASSERT_TRUE(waits.reached(i + 1));
  }
  const auto jumps = device.attempts();
  ASSERT_EQ(jumps.size(), 25u);
  for (std::size_t i = 0; i < jumps.size(); ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(jumps[i].label, HOME_LABEL) << i;
      EXPECT_EQ(jumps[i].lat, 25.04) << i;
    } else {
      EXPECT_EQ(jumps[i].label, "Ruvo回家 · 東京") << i;
      // Odd jump i is pick i/2 of counting_picker, so jump 1 is at 35.0, jump 3 at 35.1 and jump
      // 23 at 36.1.
      EXPECT_NEAR(jumps[i].lat, 35.0 + (i / 2) * 0.1, 1e-9) << i;
    }
  }
  for (double interval : waits.intervals()) EXPECT_EQ(interval, 5.0);
  status = ruvo.status();
  // History keeps only the last 10 of 25 jumps, so its first entry is jumps[15].
  ASSERT_EQ(status["history"].size(), 10u);
  EXPECT_EQ(status["history"].back(), status["current"]);
  EXPECT_EQ(status["history"][0]["lat"], jumps[15].lat);  // jumps 16..25

  ASSERT_TRUE(ruvo.stop());
  status = ruvo.status();
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["history"].size(), 10u);  // survives the stop...

  ASSERT_TRUE(ruvo.start(counting_picker(), HOME, 30));
  // waits is shared with the first run, so the new home jump is followed by the 26th wait.
  ASSERT_TRUE(waits.reached(26));
  status = ruvo.status();
  EXPECT_EQ(status["history"].size(), 1u);  // ...and the next start empties it
  EXPECT_EQ(status["interval_s"], 30.0);
}

TEST(HomeReturnWorker, FailedJumpIsRetriedWithTheSameKind) {
  FakeDevice device;
  SteppedWaits waits;
  HomeReturn ruvo(device.hooks(), waits.clock());
  auto calls = std::make_shared<std::atomic<int>>(0);
  // City picks: an error, a target at 0,0, a short target, then good ones.
  RuvoPicker picker = [calls]() -> Json {
    switch ((*calls)++) {
      case 0:
        throw std::runtime_error("目前時區沒有可用的陸地點");
      case 1:
        return Json::array({0, 0, "x"});
      case 2:
        return Json::array({1, 2});
      default:
        return Json::array({35.6, 139.7, "Ruvo回家 · 東京"});
    }
  };
  device.fail_next(1);  // the first home write fails
  ASSERT_TRUE(ruvo.start(picker, HOME, 5));
  // Trace: home fails, wait 1; home succeeds, wait 2; pick 0 throws, wait 3; pick 1 at 0,0 is
  // refused, wait 4; pick 2 has two items, wait 5; pick 3 jumps to the city, wait 6; home again,
  // wait 7. Every failure still costs an interval and keeps the next jump a city, and failed picks
  // never reach teleport.
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(waits.reached(i));
    waits.release();
  }
  ASSERT_TRUE(waits.reached(7));
  const auto jumps = device.attempts();
  // home (failed), home, [three failed picks reach no device], city, home
  ASSERT_EQ(jumps.size(), 4u);
  EXPECT_EQ(jumps[0].label, HOME_LABEL);
  EXPECT_EQ(jumps[1].label, HOME_LABEL);
  EXPECT_EQ(jumps[2].label, "Ruvo回家 · 東京");
  EXPECT_EQ(jumps[3].label, HOME_LABEL);
  // Failed picks still consume picker calls, so the successful city pick is the fourth call.
  EXPECT_EQ(calls->load(), 4);
  EXPECT_EQ(ruvo.status()["history"].size(), 3u);  // only jumps that reached the device
  EXPECT_TRUE(ruvo.stop());
}

TEST(HomeReturnWorker, PauseHoldsTheDeviceAndResumeJumpsAtOnce) {
  FakeDevice device;
  SteppedWaits waits;
  HomeReturn ruvo(device.hooks(), waits.clock());
  // Without a worker, pause and resume report false while stop reports success.
  EXPECT_FALSE(ruvo.pause());
  EXPECT_FALSE(ruvo.resume());
  EXPECT_TRUE(ruvo.stop());  // nothing to stop

  ASSERT_TRUE(ruvo.start(counting_picker(), HOME, 20));
  ASSERT_TRUE(waits.reached(1));
  ASSERT_TRUE(ruvo.pause());
  EXPECT_EQ(ruvo.status()["paused"], true);
  waits.release();  // the interval ends while paused
  // Gives the worker time to jump if the pause were ignored; the attempt count must stay at one.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(device.attempts().size(), 1u);  // still at home

  ASSERT_TRUE(ruvo.resume());
  // Resuming jumps to the city at once and then begins the second wait, with no further release.
  ASSERT_TRUE(waits.reached(2));  // the city jump came without another interval
  EXPECT_EQ(device.attempts().size(), 2u);
  EXPECT_EQ(ruvo.status()["paused"], false);

  ASSERT_TRUE(ruvo.pause());
  // Stopping a paused worker wakes it to end without jumping, and status clears paused as well as
  // running.
  ASSERT_TRUE(ruvo.stop());  // a paused worker wakes to end
  EXPECT_EQ(ruvo.status()["running"], false);
  EXPECT_EQ(ruvo.status()["paused"], false);
  EXPECT_EQ(device.attempts().size(), 2u);
}

TEST(HomeReturnWorker, StopThatTimesOutBlocksTheNextStartUntilTheOldWorkerEnds) {
  SteppedWaits waits;
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> teleports{0};
  std::string refusal;
  HomeReturnHooks hooks;
  // Each teleport blocks until the gate opens, holding the worker inside its first device write.
  hooks.teleport = [&](double, double, const std::string&) {
    ++teleports;
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return open; });
    return true;
  };
  hooks.refuse = [&](const std::string& message) { refusal = message; };
  // The 30 ms join timeout lets stop give up quickly while the worker is stuck.
  HomeReturn ruvo(hooks, waits.clock(30ms));
  ASSERT_TRUE(ruvo.start(counting_picker(), HOME, 20));
  ASSERT_TRUE(eventually([&] { return teleports == 1; }, 3s));

  // stop returns false when the worker does not end within the join timeout, and status keeps
  // showing it running.
  EXPECT_FALSE(ruvo.stop());  // stuck in a device write
  EXPECT_EQ(ruvo.status()["running"], true);
  // A start while the old worker is still ending is refused with its own message instead of
  // running a second worker.
  EXPECT_FALSE(ruvo.start(counting_picker(), HOME, 20));
  EXPECT_EQ(refusal, "上一輪Ruvo回家仍在停止中，請稍候再啟動。");

  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(eventually([&] { return ruvo.status()["running"] == false; }, 3s));
  EXPECT_TRUE(ruvo.stop());
  // The write finished after stop was asked for, so it is not recorded as a jump and no interval
  // wait ever began.
  EXPECT_EQ(ruvo.status()["current"], nullptr);  // the write that outlived its stop is not a jump
  EXPECT_EQ(waits.intervals().size(), 0u);
  // With the old worker gone, a new start is accepted again.
  EXPECT_TRUE(ruvo.start(counting_picker(), HOME, 20));
  EXPECT_TRUE(ruvo.stop());
}

TEST(HomeReturnWorker, ConcurrentControlCallsEndWithOneWorkerOrNone) {
  FakeDevice device;
  SteppedWaits waits;
  HomeReturn ruvo(device.hooks(), waits.clock());
  std::vector<std::thread> threads;
  // Four threads rotate through start, pause, resume and status in different phases, releasing a
  // wait after each call so any worker can move on; whatever the interleaving, one stop must leave
  // no worker running.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        switch ((t + i) % 4) {
          case 0:
            (void)ruvo.start(counting_picker(), HOME, 5);
            break;
          case 1:
            ruvo.pause();
            break;
          case 2:
            ruvo.resume();
            break;
          default:
            (void)ruvo.status();
        }
        waits.release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ruvo.stop());
  EXPECT_EQ(ruvo.status()["running"], false);
}

}  // namespace
}  // namespace tarvolo
