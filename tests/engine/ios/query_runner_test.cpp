/*
 * Checks _run_coroutine_sync, which runs a callable under a time budget. It must hand back the
 * callable's value, run a void callable once, and rethrow the callable's own exception unchanged.
 * When the budget runs out it throws DeviceQueryTimeout while the call keeps running, and the late
 * result is destroyed once the call ends. error_type_name gives a device-layer error's own type
 * name and otherwise the C++ class name.
 */
#include "engine/ios/query_runner.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "common/event.h"

namespace tarvolo::ios {
namespace {

using namespace std::chrono_literals;

TEST(QueryRunner, ReturnsResultsAndRethrowsErrors) {
  EXPECT_EQ(_run_coroutine_sync([] { return std::string("ok"); }, 2s), "ok");

  auto counter = std::make_shared<int>(0);
  // The shared counter shows the void callable ran exactly once before the call returned.
  _run_coroutine_sync([counter] { ++*counter; }, 2s);
  EXPECT_EQ(*counter, 1);

  try {
    (void)_run_coroutine_sync(
        []() -> int { throw DeviceServicesError("PairingError", "pairing refused"); }, 2s);
    FAIL() << "expected the call's own error";
  } catch (const DeviceQueryTimeout&) {
    // Reaching this handler would mean the callable's own error came back as a time-out instead of
    // being rethrown.
    FAIL() << "not a time-out";
  } catch (const DeviceServicesError& e) {
    EXPECT_EQ(e.type_name(), "PairingError");
    EXPECT_STREQ(e.what(), "pairing refused");
  }
  EXPECT_THROW((void)_run_coroutine_sync([]() -> int { throw std::logic_error("bug"); }, 2s),
               std::logic_error);
}

// Signals when the late result is destroyed.
struct LateResult {
  std::shared_ptr<Event> dropped;
  explicit LateResult(std::shared_ptr<Event> e) : dropped(std::move(e)) {}
  // The defaulted move empties the source's shared_ptr, so only the object that survives the moves
  // sets the event when it is destroyed.
  LateResult(LateResult&& other) noexcept = default;
  ~LateResult() {
    if (dropped) dropped->set();
  }
};

TEST(QueryRunner, BudgetReturnsWhileCallIsBlockedAndLateResultIsDropped) {
  auto gate = std::make_shared<Event>();
  auto dropped = std::make_shared<Event>();
  try {
    (void)_run_coroutine_sync(
        [gate, dropped] {
          // Blocks the call far past the 50 ms budget until the test opens the gate below.
          gate->wait(5s);
          return LateResult(dropped);
        },
        50ms);
    FAIL() << "expected a time-out";
  } catch (const DeviceQueryTimeout& e) {
    EXPECT_STREQ(e.what(), "iPhone 裝置查詢逾時。");
    EXPECT_EQ(e.type_name(), "TimeoutError");
    EXPECT_EQ(error_type_name(e), "TimeoutError");
  }
  // The call is still blocked, so no result exists yet to drop.
  EXPECT_FALSE(dropped->is_set());
  gate->set();  // the blocked call now finishes after its caller has gone
  // Once unblocked, the call returns a LateResult that nobody waits for any more, and its
  // destruction sets the event.
  EXPECT_TRUE(dropped->wait(2s));
}

TEST(ErrorTypeName, DeviceLayerNameElseCxxType) {
  EXPECT_EQ(error_type_name(DeviceServicesError("DeveloperModeError", "x")), "DeveloperModeError");
  EXPECT_EQ(error_type_name(std::runtime_error("x")), "runtime_error");
}

}  // namespace
}  // namespace tarvolo::ios
