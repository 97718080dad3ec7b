#pragma once
// Thread-safe flag with waits.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tarvolo {

class Event {
 public:
  void set();
  void clear();
  [[nodiscard]] bool is_set() const;
  // Returns whether the flag is set, waiting up to `timeout` for it.
  bool wait(std::chrono::duration<double> timeout) const;
  void wait() const;
  // As wait(timeout), and also returns (with the flag) once `stop` is requested.
  bool wait(std::chrono::duration<double> timeout, const std::stop_token& stop) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool flag_ = false;
};

}  // namespace tarvolo
