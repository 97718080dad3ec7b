// LocationSimulator: starting a walk, the route worker and the GPS senders.

#include <cmath>
#include <cstdio>

#include "common/console.h"
#include "common/geo.h"
#include "common/secure_random.h"
#include "engine/device_manager.h"
#include "engine/device_tool.h"

namespace tarvolo {
namespace {

constexpr const char* ANDROID_WALK_WRITE_ERROR =
    "定位沒有寫入 Android 手機：手機可能已拔除，或不允許模擬位置。";
constexpr const char* ANDROID_WALK_STOPPED =
    "定位連續 3 次寫入失敗，已停止行走。請確認 Android 手機仍已連接，並允許模擬位置。";
constexpr const char* IOS_WALK_STOPPED =
    "定位連續寫入失敗，已停止行走。請確認 iPhone 仍已連接並開啟開發者模式。";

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

int LocationSimulator::_walk_note_write_failure(const std::string& error) {
  _walk_write_error = error;
  return ++_walk_write_failures;
}

void LocationSimulator::_walk_note_write_success() {
  if (_walk_write_failures.exchange(0) != 0) _walk_write_error = std::string();
}

void LocationSimulator::_walk_give_up(const std::string& reason) {
  _walk_stop_reason = reason;
  console_line("  ❌ " + reason);
  _walk_stop_event.set();
  _walk_pause_event.set();
}

void LocationSimulator::_clear_walk_leg() {
  _walk_leg_target = WALK_NO_LEG;
  _walk_resume_from = std::nullopt;
}

bool LocationSimulator::start_walk(const std::vector<RoutePoint>& points, double speed, bool loop) {
  if (points.size() < 2) return false;
  stop_ruvo();
  stop_joystick();
  stop_walk();
  _end_gpx_playback();
  _stop_monitor();

  _walk_stop_event.clear();
  _walk_pause_event.set();
  _walk_reverse = false;
  _walk_current_index = 0;
  _clear_walk_leg();
  _walk_write_failures = 0;
  _walk_write_error = std::string();
  _walk_stop_reason = std::string();
  _walk_active_points = points;
  _walk_active_speed = speed;
  _walk_active_loop = loop;

  const auto current = session_.device();
  if (current && current->platform == DevicePlatform::android) {
    console_line("  🚶 Android 逐步模式行走，速度: " + speed_text(speed) + " m/s");
    _start_step_walk(points, speed, loop);
    return true;
  }
  if (ios_.working_format() >= 0 && _try_gpx_walk(points, speed, loop)) {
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
  const auto current = session_.device();
  const bool android = current && current->platform == DevicePlatform::android;
  _walk_thread =
      workers_.start("walk-route", [this, points = std::move(points), speed, loop, android] {
        run_route_worker(points, speed, loop, android);
      });
  _is_simulating = true;
  if (!android) _start_walk_gps_sender();
}

void LocationSimulator::run_route_worker(std::vector<RoutePoint> points, double speed, bool loop,
                                         bool android) {
  const std::size_t n = points.size();
  if (n < 2) return;
  if (_walk_current_index.load() >= n) _walk_current_index = 0;
  // A restarted worker (new speed, leaving playback) finishes the leg in
  // progress from where the phone is, not from a route point.
  std::optional<RoutePoint> from = _walk_resume_from.load();
  _walk_resume_from = std::nullopt;
  if (_walk_leg_target.load() >= n) from.reset();
  if (!from) _walk_leg_target = WALK_NO_LEG;
  bool skip_start = false;
  bool waiting_announced = false;
  while (!_walk_stop_event.is_set()) {
    const std::size_t i = _walk_current_index.load();
    std::size_t next;
    bool backwards;
    RoutePoint start;
    if (from) {
      next = _walk_leg_target.load();
      backwards = _walk_leg_reverse.load();
      start = *from;
    } else {
      backwards = _walk_reverse.load();
      if (backwards) {
        if (i == 0) {
          if (loop) {
            next = n - 1;
          } else {
            if (!waiting_announced)
              console_line(
                  "  ↩️  "
                  "已到路徑起點，等待恢復正向（按「往後走」關閉）");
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
      start = points[i];
      _walk_leg_reverse = backwards;
      _walk_leg_target = next;
    }
    waiting_announced = false;
    const LegEnd end = _walk_leg(start, points[next], speed, android, backwards, skip_start);
    skip_start = false;
    if (_walk_stop_event.is_set()) return;
    if (end.reversed) {
      // Turn where the phone is: the rest of the walk begins with the way
      // back to the point this leg came from.
      _walk_current_index = next;
      _walk_leg_target = i;
      _walk_leg_reverse = !backwards;
      from = end.at;
      skip_start = end.moved;  // that position was given already
      continue;
    }
    from.reset();
    _walk_leg_target = WALK_NO_LEG;
    _walk_current_index = next;
  }
}

void LocationSimulator::_walk_segment_coords(double lat1, double lng1, double lat2, double lng2,
                                             double speed, bool android) {
  (void)_walk_leg({lat1, lng1}, {lat2, lng2}, speed, android, _walk_reverse.load(), false);
}

LocationSimulator::LegEnd LocationSimulator::_walk_leg(RoutePoint from, RoutePoint to, double speed,
                                                       bool android, bool leg_reverse,
                                                       bool skip_start) {
  LegEnd end;
  end.at = from;
  const double distance = _haversine(from.lat, from.lng, to.lat, to.lng);
  if (distance < 0.3) return end;
  const double duration = distance / speed;
  const double base_step = (android ? deps_.walk_step_android : deps_.walk_step_ios).count();
  const long steps = std::max(1L, static_cast<long>(duration / base_step));
  const double interval = duration / static_cast<double>(steps);
  for (long k = skip_start ? 1 : 0; k <= steps; ++k) {
    if (_walk_stop_event.is_set()) return end;
    // Paused: hold the position, waking early on resume.
    while (!_walk_pause_event.is_set()) {
      if (_walk_stop_event.is_set()) return end;
      (void)_walk_pause_event.wait(deps_.walk_pause_poll);
    }
    if (_walk_stop_event.is_set()) return end;
    // A reversal turns the walk before its next step, not at the next route point.
    if (_walk_reverse.load() != leg_reverse) {
      end.reversed = true;
      return end;
    }
    const double ratio = static_cast<double>(k) / static_cast<double>(steps);
    const RoutePoint at{from.lat + (to.lat - from.lat) * ratio,
                        from.lng + (to.lng - from.lng) * ratio};
    const double lat = at.lat + jitter(-0.000005, 0.000005);
    const double lng = at.lng + jitter(-0.000005, 0.000005);
    const double wait = std::max(deps_.walk_min_wait.count(), interval * (1 + jitter(-0.15, 0.15)));
    if (android) {
      const bool written = android_.write(lat, lng);
      if (_walk_stop_event.is_set()) return end;
      if (!written) {
        // The phone still shows the last position: so does the walk, and this
        // step is tried again until the failures add up.
        if (_walk_note_write_failure(ANDROID_WALK_WRITE_ERROR) >= WALK_MAX_WRITE_FAILURES) {
          _walk_give_up(ANDROID_WALK_STOPPED);
          return end;
        }
        if (_walk_stop_event.wait(std::chrono::duration<double>(wait))) return end;
        --k;
        continue;
      }
      _walk_note_write_success();
    }
    end.at = at;
    end.moved = true;
    _current_lat = lat;
    _current_lng = lng;
    _notify_location();
    if (k < steps && _walk_stop_event.wait(std::chrono::duration<double>(wait))) return end;
  }
  return end;
}

void LocationSimulator::_start_walk_gps_sender() {
  if (ios_.link().connected())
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
      if (ios_.link().set_location(_current_lat.load(), _current_lng.load())) {
        failures = 0;
        _walk_note_write_success();
        if (++updates % 100 == 0)
          console_line("  📡 GPS 已更新 " + std::to_string(updates) + " 次（持久模式）");
      } else {
        const std::string why = ios_.link().last_error();
        (void)_walk_note_write_failure(why.empty() ? "iPhone 定位寫入失敗。"
                                                   : "iPhone 定位寫入失敗：" + why);
        ++failures;
      }
      if (failures >= 10) {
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
      const auto udid = session_.udid();
      if (!udid) {
        if (_walk_stop_event.wait(std::chrono::duration<double>(0.5))) break;
        continue;
      }
      const int index = std::max(0, ios_.working_format());
      const auto command =
          device_tool_set_command(index, *udid, _current_lat.load(), _current_lng.load());
      if (!children.empty()) (void)children.back()->wait(std::chrono::milliseconds(500));
      std::erase_if(children, [](const auto& child) { return !child->running(); });
      try {
        children.push_back(
            start_device_tool(command, DeviceToolConfig::current(), ToolInput::null_device));
        failures = 0;
        _walk_note_write_success();
      } catch (const std::exception& e) {
        (void)_walk_note_write_failure(std::string("無法啟動 iPhone 定位工具：") + e.what());
        if (++failures >= 15) {
          console_line("  ❌ 散步 GPS 發送：連續失敗太多次");
          // Nothing reaches the phone any more: the walk must not go on as if it did.
          _walk_give_up(IOS_WALK_STOPPED);
          break;
        }
      }
      if (_walk_stop_event.wait(deps_.walk_subprocess_interval)) break;
    }
    for (auto& child : children) _kill_process_tree(*child);
  });
}

}  // namespace tarvolo
