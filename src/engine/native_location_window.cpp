// LocationSimulator: the native-location window's state.

#include <chrono>
#include <cmath>

#include "engine/device_manager.h"

namespace tarvolo {
namespace {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

nlohmann::ordered_json LocationSimulator::native_location_window_status() {
  std::lock_guard lock(_native_pause_lock);
  const double left = _native_pause_deadline > 0 ? _native_pause_deadline - monotonic_seconds() : 0.0;
  return {{"active", _native_pause_snapshot.has_value() && !_native_pause_restore_failed},
          {"remaining_seconds", left > 0 ? static_cast<long long>(std::ceil(left)) : 0},
          {"restore_failed", _native_pause_restore_failed},
          {"error", _native_pause_error}};
}

void LocationSimulator::cancel_native_location_window() {
  std::lock_guard lock(_native_pause_lock);
  ++_native_pause_generation;  // a pending restore sees it is stale
  _native_pause_deadline = 0.0;
  _native_pause_restore_failed = false;
  _native_pause_error.clear();
  _native_pause_snapshot.reset();
  _native_pause_thread = Worker();
}

}  // namespace tarvolo
