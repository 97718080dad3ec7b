#include "engine/ios/query_runner.h"

#include <exception>
#include <utility>

#include "common/event.h"

namespace tarvolo::ios {
namespace detail {
namespace {

// Shared by the caller and the worker so a late worker writes into live memory.
struct Outcome {
  Event done;
  std::exception_ptr error;  // written before `done` is set, read only after
};

}  // namespace

void run_with_budget(std::function<void()> call, Seconds timeout) {
  auto outcome = std::make_shared<Outcome>();
  Worker::start("ios-query", [outcome, call = std::move(call)] {
    try {
      call();
    } catch (...) {
      outcome->error = std::current_exception();
    }
    outcome->done.set();
  });
  if (!outcome->done.wait(timeout)) throw DeviceQueryTimeout();
  // Take the error out so the caller, not the worker, frees it.
  if (std::exception_ptr error = std::exchange(outcome->error, nullptr)) std::rethrow_exception(error);
}

}  // namespace detail
}  // namespace tarvolo::ios
