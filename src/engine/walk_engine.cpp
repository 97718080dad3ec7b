// LocationSimulator: starting a walk, the route worker and the GPS senders.

#include <cmath>
#include <cstdio>

#include "common/geo.h"
#include "common/secure_random.h"
#include "common/console.h"
#include "engine/device_manager.h"
#include "engine/device_tool.h"

namespace tarvolo {
namespace {

std::string speed_text(double speed) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", speed);
  return buf;
}

}  // namespace

double LocationSimulator::_haversine(double lat1, double lng1, double lat2, double lng2) {
  return haversine_m(lat1, lng1, lat2, lng2);
}

// Uniform in [low, high]; jitter needs no cryptographic source, just a cheap one.
double LocationSimulator::jitter(double low, double high) {
  std::lock_guard lock(jitter_mutex_);
  jitter_state_ += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = jitter_state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return low + (high - low) * (static_cast<double>(z >> 11) / 9007199254740992.0);
}

bool LocationSimulator::start_walk(const std::vector<RoutePoint>& points, double speed, bool loop) {
  if (points.size() < 2) return false;
  // The home-return mode joins here with its engine.
  stop_joystick();
  stop_walk();
  _end_gpx_playback();
  _stop_monitor();

  _walk_stop_event.clear();
  _walk_pause_event.set();
  _walk_reverse = false;
  _walk_current_index = 0;
  _walk_active_points = points;
  _walk_active_speed = speed;
  _walk_active_loop = loop;

  const auto current = device.load();
  if (current && current->platform == "android") {
    console_line("  🚶 Android 逐步模式行走，速度: " + speed_text(speed) + " m/s");
    _start_step_walk(points, speed, loop);
    return true;
  }
  if (_working_cmd_index.load() >= 0 && _try_gpx_walk(points, speed, loop)) {
    _is_simulating = true;
    _walk_gpx_active = true;
    console_line("  🚶 iOS GPX 播放模式，速度: " + speed_text(speed) + " m/s（高密度 trackpoint）");
    return true;
  }
  console_line("  🚶 iOS 逐步模式行走，速度: " + speed_text(speed) + " m/s");
  _start_step_walk(points, speed, loop);
  return true;
}

void LocationSimulator::_start_step_walk(std::vector<RoutePoint> points, double speed, bool loop) {
  const auto current = device.load();
  const bool android = current && current->platform == "android";
  _walk_thread = workers_.start("walk-route", [this, points = std::move(points), speed, loop, android] {
    run_route_worker(points, speed, loop, android);
  });
  _is_simulating = true;
  if (!android) _start_walk_gps_sender();
}

void LocationSimulator::run_route_worker(std::vector<RoutePoint> points, double speed, bool loop, bool android) {
  const std::size_t n = points.size();
  if (n < 2) return;
  if (_walk_current_index.load() >= n) _walk_current_index = 0;
  bool waiting_announced = false;
  while (!_walk_stop_event.is_set()) {
    const std::size_t i = _walk_current_index.load();
    std::size_t next;
    if (_walk_reverse.load()) {
      if (i == 0) {
        if (loop) {
          next = n - 1;
        } else {
          if (!waiting_announced) console_line("  ↩️  已到路徑起點，等待恢復正向（按「往後走」關閉）");
          waiting_announced = true;
          while (_walk_reverse.load()) {
            if (_walk_stop_event.wait(deps_.walk_backwards_poll)) return;
          }
          continue;
        }
      } else {
        next = i - 1;
      }
    } else {
      next = i + 1;
      if (next >= n) {
        if (!loop) return;  // a one-way walk is done
        next = 0;
      }
    }
    waiting_announced = false;
    _walk_segment_coords(points[i].lat, points[i].lng, points[next].lat, points[next].lng, speed, android);
    if (_walk_stop_event.is_set()) return;
    _walk_current_index = next;
  }
}

void LocationSimulator::_walk_segment_coords(double lat1, double lng1, double lat2, double lng2, double speed,
                                             bool android) {
  const double distance = _haversine(lat1, lng1, lat2, lng2);
  if (distance < 0.3) return;
  const double duration = distance / speed;
  const double base_step = (android ? deps_.walk_step_android : deps_.walk_step_ios).count();
  const long steps = std::max(1L, static_cast<long>(duration / base_step));
  const double interval = duration / static_cast<double>(steps);
  for (long k = 0; k <= steps; ++k) {
    if (_walk_stop_event.is_set()) return;
    // Paused: hold the position, waking early on resume.
    while (!_walk_pause_event.is_set()) {
      if (_walk_stop_event.is_set()) return;
      (void)_walk_pause_event.wait(deps_.walk_pause_poll);
    }
    if (_walk_stop_event.is_set()) return;
    const double ratio = static_cast<double>(k) / static_cast<double>(steps);
    _current_lat = lat1 + (lat2 - lat1) * ratio + jitter(-0.000005, 0.000005);
    _current_lng = lng1 + (lng2 - lng1) * ratio + jitter(-0.000005, 0.000005);
    if (android) (void)_android_set_location(_current_lat.load(), _current_lng.load());
    _notify_location();
    if (k < steps) {
      const double wait = std::max(deps_.walk_min_wait.count(), interval * (1 + jitter(-0.15, 0.15)));
      if (_walk_stop_event.wait(std::chrono::duration<double>(wait))) return;
    }
  }
}

void LocationSimulator::_start_walk_gps_sender() {
  if (_persistent_gps->connected())
    _start_walk_gps_sender_persistent();
  else
    _start_walk_gps_sender_subprocess();
}

void LocationSimulator::_start_walk_gps_sender_persistent() {
  console_line("  📡 散步 GPS 啟動（★ 持久模式，每 0.3 秒更新，零延遲 ★）");
  _walk_gps_thread = workers_.start("walk-gps", [this] {
    long updates = 0;
    int failures = 0;
    while (!_walk_stop_event.is_set()) {
      if (_persistent_gps->set_location(_current_lat.load(), _current_lng.load())) {
        failures = 0;
        if (++updates % 100 == 0) console_line("  📡 GPS 已更新 " + std::to_string(updates) + " 次（持久模式）");
      } else if (++failures >= 10) {
        console_line("  ⚠️  持久 GPS 連續失敗，切換到 subprocess fallback");
        _start_walk_gps_sender_subprocess();
        return;
      }
      if (_walk_stop_event.wait(deps_.walk_send_interval)) break;
    }
    console_line("  📡 散步 GPS 結束（持久模式，共 " + std::to_string(updates) + " 次更新）");
  });
}

void LocationSimulator::_start_walk_gps_sender_subprocess() {
  console_line("  📡 散步 GPS 啟動（subprocess fallback，每 1 秒更新）");
  _walk_gps_thread = workers_.start("walk-gps-tool", [this] {
    // Children may overlap; each is reaped once it ends, the rest at the end.
    std::vector<std::unique_ptr<ChildProcess>> children;
    int failures = 0;
    while (!_walk_stop_event.is_set()) {
      const auto udid = _udid.load();
      if (!udid) {
        if (_walk_stop_event.wait(std::chrono::duration<double>(0.5))) break;
        continue;
      }
      const int index = std::max(0, _working_cmd_index.load());
      const auto command = device_tool_set_command(index, *udid, _current_lat.load(), _current_lng.load());
      if (!children.empty()) (void)children.back()->wait(std::chrono::milliseconds(500));
      std::erase_if(children, [](const auto& child) { return !child->running(); });
      try {
        children.push_back(start_device_tool(command, DeviceToolConfig::current(), ToolInput::null_device));
        failures = 0;
      } catch (const std::exception&) {
        if (++failures >= 15) {
          console_line("  ❌ 散步 GPS 發送：連續失敗太多次");
          break;
        }
      }
      if (_walk_stop_event.wait(deps_.walk_subprocess_interval)) break;
    }
    for (auto& child : children) _kill_process_tree(*child);
  });
}

}  // namespace tarvolo
