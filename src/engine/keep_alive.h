#pragma once
// The iPhone keep-alive: a worker that writes the current position again at an
// interval so the phone does not drift back to its own GPS, until it is
// stopped or fails too often in a row.

#include <atomic>
#include <chrono>
#include <functional>

#include "common/event.h"
#include "common/worker.h"
#include "engine/shared_value.h"

namespace tarvolo {

struct KeepAliveHooks {
  // Whether there is a position to keep (simulating, a phone attached).
  std::function<bool()> active;
  // Writes the current position again; false when it did not get there.
  std::function<bool()> write;
};

struct KeepAliveTiming {
  std::chrono::duration<double> interval{3.0};
  std::chrono::duration<double> stop_wait{8.0};  // how long a stop waits for a write in flight
};

class KeepAlive {
 public:
  static constexpr int LOGGED_FAILURES = 3;  // failures in a row that are printed
  static constexpr int MAX_FAILURES = 10;    // failures in a row that end the worker

  explicit KeepAlive(KeepAliveHooks hooks, KeepAliveTiming timing = {});
  // Stops the worker and joins it.
  ~KeepAlive();
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // Starts the worker; one still running is stopped first.
  void start();
  // Ends the worker, waiting up to the stop wait for a write in flight. False
  // when it was still busy after the wait.
  [[nodiscard]] bool stop();
  // Ends the worker for good and joins it; later starts do nothing.
  void close();
  [[nodiscard]] bool is_running() const { return worker_.load().is_alive(); }

 private:
  void run(const std::stop_token& stop);

  KeepAliveHooks hooks_;
  KeepAliveTiming timing_;
  Event stop_event_;
  std::atomic<bool> closed_{false};
  SharedValue<Worker> worker_;
  // Last: its threads refer to everything above.
  WorkerGroup workers_;
};

}  // namespace tarvolo
