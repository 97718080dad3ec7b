#pragma once
// A simulator on fake device layers with walk cadences a hundred times faster
// than the real ones, and a wait for conditions that worker threads make true.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "engine/device_manager.h"
#include "fakes/fake_device_services.h"
#include "fakes/fake_location_services.h"

namespace tarvolo::test {

inline SimulatorDeps fast_simulator_deps(const std::filesystem::path& gpx_dir) {
  using namespace std::chrono_literals;
  SimulatorDeps deps;
  deps.device_services = std::make_shared<FakeDeviceServices>();
  deps.location_services = std::make_shared<FakeLocationServices>();
  deps.walk_step_ios = 3ms;
  deps.walk_step_android = 5ms;
  deps.walk_min_wait = 1ms;
  deps.walk_pause_poll = 3ms;
  deps.walk_backwards_poll = 5ms;
  deps.walk_send_interval = 3ms;
  deps.walk_subprocess_interval = 10ms;
  deps.walk_join = 2s;
  deps.keepalive_interval = 20ms;
  deps.gpx_dir = gpx_dir;
  return deps;
}

// Polls `condition` until it holds or `limit` passes; answers the last result.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace tarvolo::test
