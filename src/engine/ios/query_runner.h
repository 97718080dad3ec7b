#pragma once
// Runs one blocking device call within a time budget. The call runs on its own
// worker thread so a phone or usbmuxd that never answers cannot hold the
// caller; when the budget passes the caller gets a time-out and whatever the
// call returns later is dropped.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "engine/ios/device_services.h"

namespace tarvolo::ios {

using Seconds = std::chrono::duration<double>;

inline constexpr const char* IOS_QUERY_TIMEOUT_MESSAGE = "iPhone 裝置查詢逾時。";
inline constexpr Seconds DEFAULT_QUERY_BUDGET{15.0};

// Thrown when the budget passes; its type name is "TimeoutError".
class DeviceQueryTimeout : public DeviceServicesError {
 public:
  DeviceQueryTimeout() : DeviceServicesError("TimeoutError", IOS_QUERY_TIMEOUT_MESSAGE) {}
};

namespace detail {
// Runs `call` on a worker and waits up to `timeout`; rethrows what it threw.
void run_with_budget(std::function<void()> call, Seconds timeout);
}  // namespace detail

// Returns the call's result or rethrows its error; throws DeviceQueryTimeout
// when `timeout` passes first. Whatever `call` captures must stay valid after
// a time-out (capture shared pointers and copies, never references).
template <class Call>
auto _run_coroutine_sync(Call call, Seconds timeout = DEFAULT_QUERY_BUDGET) {
  using Result = std::invoke_result_t<Call&>;
  if constexpr (std::is_void_v<Result>) {
    detail::run_with_budget(std::move(call), timeout);
  } else {
    auto slot = std::make_shared<std::optional<Result>>();
    detail::run_with_budget([slot, call = std::move(call)]() mutable { slot->emplace(call()); },
                            timeout);
    return std::move(**slot);
  }
}

}  // namespace tarvolo::ios
