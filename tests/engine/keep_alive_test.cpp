// The keep-alive worker against scripted hooks, with a short interval.

#include "engine/keep_alive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fakes/fast_simulator.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;

// The hooks run on the keep-alive thread, so the script is kept in atomics. Write n (counting from
// 1) succeeds when n ≥ good_from or n == good_write. With the default 1000, every write in these
// tests fails.
struct Script {
  std::atomic<bool> active{true};
  std::atomic<int> writes{0};
  std::atomic<int> good_from{1000};  // writes from this one on succeed
  std::atomic<int> good_write{-1};   // this one write succeeds

  KeepAliveHooks hooks() {
    return {[this] { return active.load(); },
            [this] {
              const int n = ++writes;
              return n >= good_from.load() || n == good_write.load();
            }};
  }
};

TEST(KeepAliveTest, TenFailuresInARowEndTheWorkerAndASuccessStartsTheCountAgain) {
  Script script;
  // Writes 1–4 fail, 5 succeeds and 6–15 fail. The total of 15 shows the success reset the count
  // to zero. Each run of failures logs only its first three, with a /3 counter, so the same three
  // lines appear twice before the give-up line.
  script.good_write = 5;  // 4 failures, a success, then 10 failures
  KeepAlive keep_alive(script.hooks(), KeepAliveTiming{1ms, 2s});
  testing::internal::CaptureStdout();
  keep_alive.start();
  const bool ended = test::wait_until([&] { return !keep_alive.is_running(); }, 3s);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  EXPECT_EQ(script.writes.load(), 15);
  const std::string logged =
      "🔄 GPS keepalive: 重設失敗 (1/3)\n🔄 GPS keepalive: 重設失敗 (2/3)\n"
      "🔄 GPS keepalive: 重設失敗 (3/3)\n";
  EXPECT_EQ(out, logged + logged + "❌ GPS keepalive: 連續失敗太多次，停止\n");
}

TEST(KeepAliveTest, WritesOnlyWhileActiveAndStopsAtOnce) {
  Script script;
  script.good_from = 1;
  // While inactive, 20 ms of 1 ms intervals must pass without a write.
  script.active = false;
  KeepAlive keep_alive(script.hooks(), KeepAliveTiming{1ms, 2s});
  keep_alive.start();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(script.writes.load(), 0);
  script.active = true;
  ASSERT_TRUE(test::wait_until([&] { return script.writes.load() >= 3; }, 3s));
  EXPECT_TRUE(keep_alive.is_running());

  // A start replaces the worker; a stop ends it and no write follows.
  keep_alive.start();
  EXPECT_TRUE(keep_alive.is_running());
  EXPECT_TRUE(keep_alive.stop());
  EXPECT_FALSE(keep_alive.is_running());
  const int writes = script.writes.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(script.writes.load(), writes);

  // Closed: a start does nothing.
  keep_alive.close();
  keep_alive.start();
  EXPECT_FALSE(keep_alive.is_running());
}

TEST(KeepAliveTest, ClosingWakesALongInterval) {
  Script script;
  // With a 60 s interval, close must return in well under 10 s. Zero writes shows none happened
  // before the first interval.
  KeepAlive keep_alive(script.hooks(), KeepAliveTiming{60s, 60s});
  keep_alive.start();
  const auto start = std::chrono::steady_clock::now();
  keep_alive.close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(script.writes.load(), 0);
}

}  // namespace
}  // namespace tarvolo
