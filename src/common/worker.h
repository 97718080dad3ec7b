#pragma once
// Background threads with one lifecycle: an owner starts them in a WorkerGroup,
// asks them to stop through a stop token, and joins every one of them before it
// goes. Nothing is detached.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tarvolo {

// A handle on one worker of a group. Copies refer to the same worker; a handle
// never owns the thread, so dropping it never blocks.
class Worker {
 public:
  Worker() = default;

  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  // True while the body runs.
  [[nodiscard]] bool is_alive() const;
  // Waits up to `timeout` for the body to end; true when it has (or never
  // started). A worker still running stays owned by its group.
  bool join(std::chrono::duration<double> timeout) const;
  void join() const;
  // Whether the calling thread is this worker: a worker never waits for itself.
  [[nodiscard]] bool is_current() const;
  [[nodiscard]] const std::string& name() const;
  [[nodiscard]] bool same_as(const Worker& other) const { return state_ == other.state_; }
  void request_stop() const;

 private:
  friend class WorkerGroup;
  struct State;
  std::shared_ptr<State> state_;
};

// Owns the threads it starts. stop_and_join() (and the destructor) asks every
// worker to stop and joins them in reverse order of start; a worker's waits
// should take its stop token so they wake at once.
class WorkerGroup {
 public:
  WorkerGroup() = default;
  ~WorkerGroup() { stop_and_join(); }
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Starts `body` on a thread named `name` (cut to 15 bytes for the OS). An
  // exception escaping the body is printed and ends only that worker. After
  // stop_and_join() the body never runs and the handle is not alive.
  Worker start(std::string name, std::function<void(std::stop_token)> body);
  Worker start(std::string name, std::function<void()> body);
  void stop_and_join();
  // Workers started and not yet joined (finished ones are joined at each start).
  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<Worker::State> state;
    std::jthread thread;
  };
  std::vector<Entry> take_finished_locked();
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<Entry> entries_;
};

}  // namespace tarvolo
