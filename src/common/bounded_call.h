#pragma once
// Running a blocking call on another thread within a time budget. The caller
// waits up to the budget; a call that overruns is reported with CallTimeout,
// keeps its thread, and that thread stays owned and is joined by its owner.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/worker.h"

namespace tarvolo {

class CallTimeout : public std::runtime_error {
 public:
  CallTimeout() : std::runtime_error("timed out") {}
};

// What a call returned or threw, shared by its caller and the thread running
// it so that a late result lands in live memory and is dropped there.
template <class T>
class CallOutcome {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // A job that runs `call` and records its outcome.
  template <class Call>
  static std::function<void()> job(std::shared_ptr<CallOutcome> outcome, Call call) {
    return [outcome = std::move(outcome), call = std::move(call)]() mutable {
      std::optional<Value> value;
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<T>) {
          call();
          value.emplace();
        } else {
          value.emplace(call());
        }
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(outcome->mutex_);
      outcome->value_ = std::move(value);
      // Moved, not copied: the worker keeps no reference, so the exception is
      // freed by the caller that took it (its count is invisible to TSan).
      outcome->error_ = std::move(error);
      outcome->done_ = true;
      outcome->cv_.notify_all();
    };
  }

  // The call's result, or what it threw; CallTimeout when `budget` passes first.
  T await(std::chrono::duration<double> budget) {
    std::unique_lock lock(mutex_);
    auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget);
    if (!cv_.wait_for(lock, span, [this] { return done_; })) throw CallTimeout();
    // Taken out so that the caller, not the worker, frees it.
    if (std::exception_ptr error = std::exchange(error_, nullptr)) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<Value> value_;
  std::exception_ptr error_;
};

// Runs each call on a thread of its own, owned by this object: its destructor
// joins every call still running, so whatever a call captures by reference
// must outlive this object.
class BoundedCaller {
 public:
  explicit BoundedCaller(std::string name) : name_(std::move(name)) {}

  template <class Call>
  auto run(Call call, std::chrono::duration<double> budget) {
    using Result = std::invoke_result_t<Call&>;
    auto outcome = std::make_shared<CallOutcome<Result>>();
    workers_.start(name_, CallOutcome<Result>::job(outcome, std::move(call)));
    return outcome->await(budget);
  }
  // Asks nothing of the calls (they cannot be interrupted) and waits for all of them.
  void join_all() { workers_.stop_and_join(); }

 private:
  std::string name_;
  WorkerGroup workers_;
};

}  // namespace tarvolo
