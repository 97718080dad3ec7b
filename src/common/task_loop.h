#pragma once
// One background thread that runs submitted calls in order. Callers wait for
// a result up to a budget; a call that overruns keeps running on the loop and
// its late result is dropped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/event.h"

namespace tarvolo {

class LoopTimeout : public std::runtime_error {
 public:
  LoopTimeout() : std::runtime_error("timed out") {}
};

class TaskLoop {
 public:
  explicit TaskLoop(std::string name);
  ~TaskLoop();  // asks the thread to stop; never blocks on a stuck call
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

  // Runs `fn` on the loop and waits up to `budget`. Rethrows what `fn` threw;
  // throws LoopTimeout when the budget passes, std::logic_error when called
  // from the loop itself or after stop().
  template <typename T>
  T call(std::function<T()> fn, std::chrono::duration<double> budget);
  void call_void(std::function<void()> fn, std::chrono::duration<double> budget);

  [[nodiscard]] bool running() const;
  [[nodiscard]] bool on_loop_thread() const { return worker_.is_current(); }
  // Stops taking calls; queued calls are dropped. The thread ends after the
  // call in progress, if any.
  void stop();
  bool join(std::chrono::duration<double> timeout) { return worker_.join(timeout); }

 private:
  struct Job {
    std::function<void()> run;
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Job> jobs;
    bool stopping = false;
  };
  void submit(std::function<void()> run);
  std::shared_ptr<Shared> shared_;
  Worker worker_;
};

template <typename T>
T TaskLoop::call(std::function<T()> fn, std::chrono::duration<double> budget) {
  struct Result {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto result = std::make_shared<Result>();
  submit([result, fn = std::move(fn)] {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(result->mutex);
    result->value = std::move(value);
    result->error = error;
    result->done = true;
    result->cv.notify_all();
  });
  std::unique_lock lock(result->mutex);
  if (!result->cv.wait_for(lock, std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget),
                           [&] { return result->done; }))
    throw LoopTimeout();
  if (result->error) std::rethrow_exception(result->error);
  return std::move(*result->value);
}

}  // namespace tarvolo
