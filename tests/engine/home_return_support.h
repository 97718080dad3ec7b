#pragma once
// Shared by the home-return tests: interval waits the test steps, and a
// picker that counts its calls.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/home_return.h"

namespace tarvolo::test {

using namespace std::chrono_literals;

// The worker's interval waits: each is recorded and then held until the test
// releases it or the worker is stopped.
class SteppedWaits {
 public:
  bool wait(const Event& stop, std::chrono::duration<double> interval) {
    std::unique_lock lock(mutex_);
    intervals_.push_back(interval.count());
    cv_.notify_all();
    while (releases_ == 0) {
      if (stop.is_set()) return true;
      cv_.wait_for(lock, 1ms);
    }
    --releases_;
    return stop.is_set();
  }
  void release(int n = 1) {
    std::lock_guard lock(mutex_);
    releases_ += n;
    cv_.notify_all();
  }
  // True once `n` waits have begun.
  bool reached(std::size_t n, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return intervals_.size() >= n; });
  }
  std::vector<double> intervals() {
    std::lock_guard lock(mutex_);
    return intervals_;
  }
  HomeReturnClock clock(std::chrono::duration<double> join = 3s) {
    HomeReturnClock c;
    c.wait = [this](const Event& stop, std::chrono::duration<double> d) { return wait(stop, d); };
    c.now = [] { return SystemTime{} + std::chrono::hours(24 * 365 * 56) + 123456us; };
    c.stop_join_timeout = join;
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<double> intervals_;
  int releases_ = 0;
};

struct Jump {
  double lat, lng;
  std::string label;
};

inline const nlohmann::ordered_json HOME = {
    {"lat", 25.04}, {"lng", 121.56}, {"label", "已記住的真實位置"}};
inline constexpr const char* HOME_LABEL = "Ruvo回家 · 已記住的真實位置";

// A picker handing out Tokyo points 35.0, 35.1, ...
inline RuvoPicker counting_picker(
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0)) {
  return [calls] {
    const int n = (*calls)++;
    return nlohmann::ordered_json::array({35.0 + n * 0.1, 139.7, "Ruvo回家 · 東京"});
  };
}

// Polls `condition` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

}  // namespace tarvolo::test
