#pragma once
// A field that request threads and workers read and write whole, without a
// lock of their own: each load and store is atomic, the last writer wins.

#include <mutex>
#include <utility>

namespace tarvolo {

template <class T>
class SharedValue {
 public:
  SharedValue() = default;
  explicit SharedValue(T value) : value_(std::move(value)) {}
  SharedValue(const SharedValue&) = delete;
  SharedValue& operator=(const SharedValue&) = delete;

  [[nodiscard]] T load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  SharedValue& operator=(T value) {
    store(std::move(value));
    return *this;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tarvolo
