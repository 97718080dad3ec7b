#include "engine/native_location_window.h"

#include <algorithm>
#include <cmath>

#include "common/console.h"

namespace tarvolo {
namespace {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

NativeLocationWindow::NativeLocationWindow(NativeWindowHooks hooks,
                                           std::chrono::duration<double> second)
    : hooks_(std::move(hooks)), second_(second) {}

NativeLocationWindow::~NativeLocationWindow() { close(); }

void NativeLocationWindow::close() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  workers_.stop_and_join();
}

NativeWindowStatus NativeLocationWindow::status() const {
  std::lock_guard lock(mutex_);
  return status_locked();
}

NativeWindowStatus NativeLocationWindow::status_locked() const {
  const double left = deadline_ > 0 ? deadline_ - monotonic_seconds() : 0.0;
  const double unit = second_.count();
  return {restore_ != nullptr && !restore_failed_,
          left > 0 ? static_cast<long long>(std::ceil(left / unit - 1e-9)) : 0, restore_failed_,
          error_};
}

void NativeLocationWindow::finish_locked() {
  deadline_ = 0.0;
  restore_failed_ = false;
  error_.clear();
  restore_.reset();
  worker_ = Worker();
}

void NativeLocationWindow::cancel() {
  std::lock_guard lock(mutex_);
  ++generation_;  // a sleeping restore sees it is stale
  finish_locked();
}

NativeWindowStart NativeLocationWindow::start(double seconds) {
  const long long whole = std::isfinite(seconds)
                              ? static_cast<long long>(std::trunc(std::clamp(seconds, -1e9, 1e9)))
                              : 1;
  const long long duration = std::clamp<long long>(whole, MIN_SECONDS, MAX_SECONDS);
  std::lock_guard lock(mutex_);
  const auto answer = [this](bool success, std::string error) {
    return NativeWindowStart{success, false, status_locked(), std::move(error)};
  };

  if (status_locked().active) {
    auto out = answer(true, "");
    out.already_active = true;
    return out;
  }
  if (restore_failed_ && restore_) {
    const auto held = restore_;  // a disconnect during the restore cancels the window
    const bool restored = (*held)();
    if (restored) {
      finish_locked();
    } else {
      const std::string reason = hooks_.connection_error();
      error_ = reason.empty() ? "無法恢復虛擬定位。" : reason;
    }
    return answer(restored, "");
  }
  if (!hooks_.simulating()) return answer(false, "尚未啟用虛擬定位，無法切換原生定位。");
  if (!hooks_.verify_connection()) return answer(false, "裝置已離線，請重新連接後再試。");

  auto restore = std::make_shared<const NativeWindowHooks::Restore>(hooks_.capture());
  if (!hooks_.clear()) {
    const bool rolled_back = (*restore)();
    const std::string reason = hooks_.connection_error();
    error_ = reason.empty() ? "無法切換到原生定位。" : reason;
    restore_failed_ = !rolled_back;
    if (rolled_back)
      restore_.reset();
    else
      restore_ = std::move(restore);
    return answer(false, error_);
  }

  const long long generation = ++generation_;
  restore_ = std::move(restore);
  const double unit = second_.count();
  deadline_ = monotonic_seconds() + static_cast<double>(duration) * unit;
  restore_failed_ = false;
  error_.clear();
  const auto wait = std::chrono::duration<double>(static_cast<double>(duration) * unit);
  worker_ = workers_.start(
      "native-location-window",
      [this, generation, wait](std::stop_token stop) { restore_when_due(generation, wait, stop); });
  console_line("  📴 原生定位 " + std::to_string(duration) + " 秒，之後自動恢復虛擬定位");
  return answer(true, "");
}

void NativeLocationWindow::restore_when_due(long long generation,
                                            std::chrono::duration<double> wait,
                                            const std::stop_token& stop) {
  if (never_.wait(wait, stop) || stop.stop_requested()) return;
  std::lock_guard lock(mutex_);
  if (generation_ != generation || !restore_) return;
  const auto held = restore_;
  if ((*held)()) {
    // The restore may have cancelled the window itself (a lost device); only
    // a window still ours is finished here.
    if (generation_ == generation) finish_locked();
    return;
  }
  deadline_ = 0.0;
  restore_failed_ = true;
  const std::string reason = hooks_.connection_error();
  error_ = reason.empty() ? "無法恢復虛擬定位。" : reason;
}

}  // namespace tarvolo
