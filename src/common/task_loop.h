#pragma once
// One background thread that runs submitted calls in order. Callers wait for
// a result up to a budget; a call that overruns keeps running on the loop and
// its late result is dropped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/bounded_call.h"
#include "common/worker.h"

namespace tarvolo {

using LoopTimeout = CallTimeout;

class TaskLoop {
 public:
  explicit TaskLoop(std::string name);
  // Stops the loop and joins its thread, after the call in progress if any.
  ~TaskLoop();
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

  // Runs `fn` on the loop and waits up to `budget`. Rethrows what `fn` threw;
  // throws LoopTimeout when the budget passes, std::logic_error when called
  // from the loop itself or after stop().
  template <typename T>
  T call(std::function<T()> fn, std::chrono::duration<double> budget) {
    auto outcome = std::make_shared<CallOutcome<T>>();
    submit(CallOutcome<T>::job(outcome, std::move(fn)));
    return outcome->await(budget);
  }
  void call_void(std::function<void()> fn, std::chrono::duration<double> budget) {
    call<void>(std::move(fn), budget);
  }

  [[nodiscard]] bool running() const;
  [[nodiscard]] bool on_loop_thread() const { return worker_.is_current(); }
  // Stops taking calls; queued calls are dropped. The thread ends after the
  // call in progress, if any.
  void stop();
  // Waits up to `timeout` for the thread to end; it is joined in any case
  // when the loop goes.
  bool join(std::chrono::duration<double> timeout) { return worker_.join(timeout); }

 private:
  void submit(std::function<void()> run);
  void run_jobs();
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  WorkerGroup workers_;  // last: its thread uses the members above
  Worker worker_;
};

}  // namespace tarvolo
