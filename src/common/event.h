#pragma once
// Thread-safe flag with waits, and a handle for background workers.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tarvolo {

class Event {
 public:
  void set();
  void clear();
  [[nodiscard]] bool is_set() const;
  // Returns whether the flag is set, waiting up to `timeout` for it.
  bool wait(std::chrono::duration<double> timeout) const;
  void wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool flag_ = false;
};

// A detached thread with a joinable handle: it never keeps the process alive,
// a join with a time-out returns on time even when the worker does not, and
// destroying the handle never blocks or aborts. Copies share the same worker.
class Worker {
 public:
  Worker() = default;
  // Starts `body` on a new thread named `name` (cut to 15 bytes for the OS).
  static Worker start(std::string name, std::function<void()> body);

  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  [[nodiscard]] bool is_alive() const;
  // True when the worker has ended (or never started).
  bool join(std::chrono::duration<double> timeout) const;
  void join() const;
  // Whether the calling thread is this worker: a worker never joins itself.
  [[nodiscard]] bool is_current() const;
  [[nodiscard]] const std::string& name() const;
  // Whether both handles refer to the same worker.
  [[nodiscard]] bool same_as(const Worker& other) const { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarvolo
