#include "engine/ios/query_runner.h"

#include "common/bounded_call.h"

namespace tarvolo::ios {
namespace detail {

void run_with_budget(std::function<void()> call, Seconds timeout) {
  // The queries' threads belong to the process: one that outlives its budget
  // is joined when the program ends.
  static BoundedCaller queries("ios-query");
  try {
    queries.run(std::move(call), timeout);
  } catch (const CallTimeout&) {
    throw DeviceQueryTimeout();
  }
}

}  // namespace detail
}  // namespace tarvolo::ios
