#include "common/event.h"

namespace tarvolo {

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

bool Event::wait(std::chrono::duration<double> timeout) const {
  std::unique_lock lock(mutex_);
  if (timeout.count() <= 0) return flag_;
  auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  return cv_.wait_for(lock, span, [this] { return flag_; });
}

void Event::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return flag_; });
}

bool Event::wait(std::chrono::duration<double> timeout, const std::stop_token& stop) const {
  // Registered before the lock is taken: a callback that runs at once must not deadlock.
  std::stop_callback wake(stop, [this] {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  if (timeout.count() <= 0) return flag_;
  auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  cv_.wait_for(lock, span, [&] { return flag_ || stop.stop_requested(); });
  return flag_;
}

}  // namespace tarvolo
