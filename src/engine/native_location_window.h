#pragma once
// The native-location window: a few seconds of the phone's own GPS, after
// which the simulation comes back as it was. While the window is open it
// holds the simulator's way back, which it runs when the time is up.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/event.h"
#include "common/worker.h"

namespace tarvolo {

struct NativeWindowHooks {
  // Puts the simulation back as it was; false when it did not.
  using Restore = std::function<bool()>;

  std::function<bool()> simulating;
  std::function<bool()> verify_connection;
  // Records what runs, stops it, and answers how to put it back.
  std::function<Restore()> capture;
  // Gives the phone its own GPS back; false when that failed.
  std::function<bool()> clear;
  // Why the last phone operation failed.
  std::function<std::string()> connection_error;
};

struct NativeWindowStatus {
  bool active = false;
  long long remaining_seconds = 0;
  bool restore_failed = false;
  std::string error;
};

struct NativeWindowStart {
  bool success = false;
  bool already_active = false;
  NativeWindowStatus pause;  // the window after the start
  std::string error;         // empty: none given
};

class NativeLocationWindow {
 public:
  static constexpr long long MIN_SECONDS = 1;
  static constexpr long long MAX_SECONDS = 60;

  // `second`: how long one second of the window lasts (tests shorten it).
  explicit NativeLocationWindow(NativeWindowHooks hooks,
                                std::chrono::duration<double> second = std::chrono::seconds(1));
  // Ends the worker and joins it.
  ~NativeLocationWindow();
  NativeLocationWindow(const NativeLocationWindow&) = delete;
  NativeLocationWindow& operator=(const NativeLocationWindow&) = delete;

  // Opens the window for `seconds` (whole, 1..60); a window whose restore
  // failed is restored again instead.
  [[nodiscard]] NativeWindowStart start(double seconds);
  [[nodiscard]] NativeWindowStatus status() const;
  // Forgets the window: nothing is restored.
  void cancel();
  // Ends the worker for good and joins it.
  void close();

 private:
  [[nodiscard]] NativeWindowStatus status_locked() const;
  void finish_locked();
  void restore_when_due(long long generation, std::chrono::duration<double> wait,
                        const std::stop_token& stop);

  NativeWindowHooks hooks_;
  std::chrono::duration<double> second_;
  // Recursive: a restore may end in a disconnect, which cancels the window.
  mutable std::recursive_mutex mutex_;
  // Guarded by mutex_:
  long long generation_ = 0;
  double deadline_ = 0.0;  // monotonic seconds; 0: none
  bool restore_failed_ = false;
  std::string error_;
  std::shared_ptr<const NativeWindowHooks::Restore> restore_;  // the way back; null: none
  Worker worker_;
  Event never_;  // a wait that only the stop token ends
  // Last: its threads refer to everything above.
  WorkerGroup workers_;
};

}  // namespace tarvolo
