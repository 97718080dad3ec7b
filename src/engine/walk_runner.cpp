// The walk runner: starting a walk, the route worker, the GPS senders, and
// pausing, speed, direction and stop.

#include "engine/walk_runner.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "common/console.h"
#include "common/geo.h"
#include "common/process.h"
#include "common/secure_random.h"
#include "engine/device_tool.h"
#include "engine/engine_error.h"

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

nlohmann::ordered_json WalkStatus::to_json() const {
  return {{"is_walking", is_walking},         {"is_paused", is_paused},
          {"is_reversed", is_reversed},       {"speed", speed},
          {"current_lat", current_lat},       {"current_lng", current_lng},
          {"write_failures", write_failures}, {"write_error", write_error},
          {"stop_reason", stop_reason}};
}

WalkJitter::WalkJitter() {
  for (auto b : token_bytes(8)) state_ = (state_ << 8) | b;
}

// Jitter needs no cryptographic source, just a cheap one.
double WalkJitter::operator()(double low, double high) {
  std::lock_guard lock(mutex_);
  state_ += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return low + (high - low) * (static_cast<double>(z >> 11) / 9007199254740992.0);
}

WalkRunner::WalkRunner(WalkHooks hooks, WalkTimings timings)
    : hooks_(std::move(hooks)), timings_(timings) {
  pause_event_.set();
}

WalkRunner::~WalkRunner() { close(); }

void WalkRunner::signal_stop() {
  stop_event_.set();
  pause_event_.set();
}

void WalkRunner::close() {
  signal_stop();
  workers_.stop_and_join();
}

int WalkRunner::note_write_failure(const std::string& error) {
  write_error_ = error;
  return ++write_failures_;
}

void WalkRunner::note_write_success() {
  if (write_failures_.exchange(0) != 0) write_error_ = std::string();
}

void WalkRunner::give_up(const std::string& reason) {
  stop_reason_ = reason;
  console_line("  ❌ " + reason);
  stop_event_.set();
  pause_event_.set();
}

void WalkRunner::clear_leg() {
  leg_target_ = NO_LEG;
  resume_from_ = std::nullopt;
}

bool WalkRunner::start(const std::vector<RoutePoint>& points, double speed, bool loop) {
  stop_event_.clear();
  pause_event_.set();
  reverse_ = false;
  index_ = 0;
  clear_leg();
  write_failures_ = 0;
  write_error_ = std::string();
  stop_reason_ = std::string();
  points_ = points;
  speed_ = speed;
  loop_ = loop;

  if (hooks_.android()) {
    console_line("  🚶 Android 逐步模式行走，速度: " + speed_text(speed) + " m/s");
    start_stepped(points, speed, loop);
    return true;
  }
  if (playback_ && hooks_.tool_format() >= 0 && playback_->try_start(points, speed, loop)) {
    hooks_.set_simulating(true);
    console_line("  🚶 iOS GPX 播放模式，速度: " + speed_text(speed) + " m/s（高密度 trackpoint）");
    return true;
  }
  console_line("  🚶 iOS 逐步模式行走，速度: " + speed_text(speed) + " m/s");
  start_stepped(points, speed, loop);
  return true;
}

void WalkRunner::start_stepped(std::vector<RoutePoint> points, double speed, bool loop) {
  const bool android = hooks_.android();
  route_ = workers_.start("walk-route", [this, points = std::move(points), speed, loop, android] {
    run_route(points, speed, loop, android);
  });
  hooks_.set_simulating(true);
  if (!android) start_sender();
}

void WalkRunner::run_route(const std::vector<RoutePoint>& points, double speed, bool loop,
                           bool android) {
  const std::size_t n = points.size();
  if (n < 2) return;
  if (index_.load() >= n) index_ = 0;
  // A restarted worker (new speed, leaving playback) finishes the leg in
  // progress from where the phone is, not from a route point.
  std::optional<RoutePoint> from = resume_from_.load();
  resume_from_ = std::nullopt;
  if (leg_target_.load() >= n) from.reset();
  if (!from) leg_target_ = NO_LEG;
  bool skip_start = false;
  bool waiting_announced = false;
  while (!stop_event_.is_set()) {
    const std::size_t i = index_.load();
    std::size_t next;
    bool backwards;
    RoutePoint start;
    if (from) {
      next = leg_target_.load();
      backwards = leg_reverse_.load();
      start = *from;
    } else {
      backwards = reverse_.load();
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
            while (reverse_.load()) {
              if (stop_event_.wait(timings_.backwards_poll)) return;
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
      leg_reverse_ = backwards;
      leg_target_ = next;
    }
    waiting_announced = false;
    const LegEnd end = leg(start, points[next], speed, android, backwards, skip_start);
    skip_start = false;
    if (stop_event_.is_set()) return;
    if (end.reversed) {
      // Turn where the phone is: the rest of the walk begins with the way
      // back to the point this leg came from.
      index_ = next;
      leg_target_ = i;
      leg_reverse_ = !backwards;
      from = end.at;
      skip_start = end.moved;  // that position was given already
      continue;
    }
    from.reset();
    leg_target_ = NO_LEG;
    index_ = next;
  }
}

void WalkRunner::walk_segment(RoutePoint from, RoutePoint to, double speed, bool android) {
  (void)leg(from, to, speed, android, reverse_.load(), false);
}

WalkRunner::LegEnd WalkRunner::leg(RoutePoint from, RoutePoint to, double speed, bool android,
                                   bool leg_reverse, bool skip_start) {
  LegEnd end;
  end.at = from;
  const double distance = haversine_m(from.lat, from.lng, to.lat, to.lng);
  if (distance < 0.3) return end;
  const double duration = distance / speed;
  const double base_step = (android ? timings_.step_android : timings_.step_ios).count();
  const long steps = std::max(1L, static_cast<long>(duration / base_step));
  const double interval = duration / static_cast<double>(steps);
  for (long k = skip_start ? 1 : 0; k <= steps; ++k) {
    if (stop_event_.is_set()) return end;
    // Paused: hold the position, waking early on resume.
    while (!pause_event_.is_set()) {
      if (stop_event_.is_set()) return end;
      (void)pause_event_.wait(timings_.pause_poll);
    }
    if (stop_event_.is_set()) return end;
    // A reversal turns the walk before its next step, not at the next route point.
    if (reverse_.load() != leg_reverse) {
      end.reversed = true;
      return end;
    }
    const double ratio = static_cast<double>(k) / static_cast<double>(steps);
    const RoutePoint at{from.lat + (to.lat - from.lat) * ratio,
                        from.lng + (to.lng - from.lng) * ratio};
    const double lat = at.lat + jitter_(-0.000005, 0.000005);
    const double lng = at.lng + jitter_(-0.000005, 0.000005);
    const double wait = std::max(timings_.min_wait.count(), interval * (1 + jitter_(-0.15, 0.15)));
    if (android) {
      const bool written = hooks_.write_android(lat, lng);
      if (stop_event_.is_set()) return end;
      if (!written) {
        // The phone still shows the last position: so does the walk, and this
        // step is tried again until the failures add up.
        if (note_write_failure(ANDROID_WALK_WRITE_ERROR) >= MAX_WRITE_FAILURES) {
          give_up(ANDROID_WALK_STOPPED);
          return end;
        }
        if (stop_event_.wait(std::chrono::duration<double>(wait))) return end;
        --k;
        continue;
      }
      note_write_success();
    }
    end.at = at;
    end.moved = true;
    hooks_.move(lat, lng);
    if (k < steps && stop_event_.wait(std::chrono::duration<double>(wait))) return end;
  }
  return end;
}

void WalkRunner::start_sender() {
  if (hooks_.ios_link_connected())
    start_sender_persistent();
  else
    start_sender_subprocess();
}

void WalkRunner::start_sender_persistent() {
  console_line("  📡 散步 GPS 啟動（★ 持久模式，每 0.3 秒更新，零延遲 ★）");
  sender_ = workers_.start("walk-gps", [this] {
    long updates = 0;
    int failures = 0;
    while (!stop_event_.is_set()) {
      const auto [lat, lng] = hooks_.position();
      if (hooks_.ios_link_write(lat, lng)) {
        failures = 0;
        note_write_success();
        if (++updates % 100 == 0)
          console_line("  📡 GPS 已更新 " + std::to_string(updates) + " 次（持久模式）");
      } else {
        const std::string why = hooks_.ios_link_error();
        (void)note_write_failure(why.empty() ? "iPhone 定位寫入失敗。"
                                             : "iPhone 定位寫入失敗：" + why);
        ++failures;
      }
      if (failures >= 10) {
        console_line("  ⚠️  持久 GPS 連續失敗，切換到 subprocess fallback");
        start_sender_subprocess();
        return;
      }
      if (stop_event_.wait(timings_.send_interval)) break;
    }
    console_line("  📡 散步 GPS 結束（持久模式，共 " + std::to_string(updates) + " 次更新）");
  });
}

void WalkRunner::start_sender_subprocess() {
  console_line("  📡 散步 GPS 啟動（subprocess fallback，每 1 秒更新）");
  sender_ = workers_.start("walk-gps-tool", [this] {
    // Children may overlap; each is reaped once it ends, the rest at the end.
    std::vector<std::unique_ptr<ChildProcess>> children;
    int failures = 0;
    while (!stop_event_.is_set()) {
      const auto udid = hooks_.udid();
      if (!udid) {
        if (stop_event_.wait(std::chrono::duration<double>(0.5))) break;
        continue;
      }
      const int index = std::max(0, hooks_.tool_format());
      const auto [lat, lng] = hooks_.position();
      const auto command = device_tool_set_command(index, *udid, lat, lng);
      if (!children.empty()) (void)children.back()->wait(std::chrono::milliseconds(500));
      std::erase_if(children, [](const auto& child) { return !child->running(); });
      try {
        children.push_back(
            start_device_tool(command, DeviceToolConfig::current(), ToolInput::null_device));
        failures = 0;
        note_write_success();
      } catch (const std::exception& e) {
        (void)note_write_failure(std::string("無法啟動 iPhone 定位工具：") + e.what());
        if (++failures >= 15) {
          console_line("  ❌ 散步 GPS 發送：連續失敗太多次");
          // Nothing reaches the phone any more: the walk must not go on as if it did.
          give_up(IOS_WALK_STOPPED);
          break;
        }
      }
      if (stop_event_.wait(timings_.subprocess_interval)) break;
    }
    for (auto& child : children) _kill_process_tree(*child);
  });
}

bool WalkRunner::active() const {
  return (playback_ && playback_->active()) || route_.load().is_alive();
}

void WalkRunner::stop() {
  std::lock_guard lock(control_lock_);
  const Worker route = route_.load();
  const Worker sender = sender_.load();
  const bool playback = playback_ && playback_->active();
  if (route.is_alive() || sender.is_alive() || playback) {
    // Stop first: a paused worker woken by the pause event must see it.
    stop_event_.set();
    pause_event_.set();
  }
  if (route.is_alive()) {
    route.join(timings_.join);
    route_ = Worker();
  }
  if (sender.is_alive()) {
    sender.join(timings_.join);
    sender_ = Worker();
    console_line("  📡 散步 GPS 發送線程已停止");
  }
  if (playback) playback_->end();
  hooks_.after_stop();
}

void WalkRunner::pause() {
  pause_event_.clear();
  console_line("  ⏸️  行走已暫停");
  // The player cannot pause: hold the phone with a paused stepped walk instead.
  if (playback_ && playback_->active()) {
    std::lock_guard lock(control_lock_);
    if (!playback_->active()) return;
    try {
      restart_stepped(speed_.load());
    } catch (const WalkStateError& e) {
      console_line(std::string("  ⚠️  ") + e.what());
    }
  }
}

void WalkRunner::resume() {
  pause_event_.set();
  console_line("  ▶️  行走已繼續");
}

WalkStatus WalkRunner::status() const {
  std::lock_guard lock(control_lock_);
  const auto [lat, lng] = hooks_.position();
  return {active(),
          paused(),
          reversed(),
          speed_.load(),
          lat,
          lng,
          write_failures_.load(),
          write_error_.load(),
          stop_reason_.load()};
}

std::size_t WalkRunner::nearest_index(const std::vector<RoutePoint>& points, double lat,
                                      double lng) {
  std::size_t best = 0;
  double best_d = INFINITY;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double d = (points[i].lat - lat) * (points[i].lat - lat) +
                     (points[i].lng - lng) * (points[i].lng - lng);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

// Stops the walk's threads (and playback) and goes on as a stepped walk from
// where the phone is, on the leg it was on, keeping the pause state.
void WalkRunner::restart_stepped(double speed) {
  std::lock_guard lock(control_lock_);
  const auto points = points_.load();
  const bool was_paused = paused();
  if (playback_ && playback_->active()) playback_->end();
  stop_event_.set();
  pause_event_.set();

  const Worker route = route_.load();
  const Worker sender = sender_.load();
  auto still_alive = [this](const Worker& w) {
    if (!w.is_alive() || w.is_current()) return false;
    return !w.join(timings_.join);
  };
  const bool route_alive = still_alive(route);
  const bool sender_alive = still_alive(sender);
  if (route_alive || sender_alive) {
    if (was_paused) pause_event_.clear();
    std::string threads = route_alive ? "route" : "";
    if (sender_alive) threads += threads.empty() ? "GPS" : ", GPS";
    throw WalkStateError("舊的散步程序未能停止，速度未更新；請先停止散步後重試。（仍在執行：" +
                         threads + "）");
  }
  route_ = Worker();
  sender_ = Worker();
  resume_leg_here(points.size());
  stop_event_.clear();
  if (was_paused)
    pause_event_.clear();
  else
    pause_event_.set();
  start_stepped(points, speed, loop_.load());
}

void WalkRunner::resume_leg_here(std::size_t route_size) {
  if (leg_target_.load() < route_size) {
    const auto [lat, lng] = hooks_.position();
    resume_from_ = RoutePoint{lat, lng};
  } else {
    clear_leg();
  }
}

bool WalkRunner::update_speed(double speed) {
  if (!std::isfinite(speed) || speed < 0.3 || speed > 30.0)
    throw InvalidValue("散步速度必須介於 0.3 至 30 m/s。");
  std::lock_guard lock(control_lock_);
  const auto points = points_.load();
  if (!active() || points.size() < 2) return false;

  const double previous_speed = speed_.load();
  speed_ = speed;
  try {
    restart_stepped(speed);
  } catch (const WalkStateError&) {
    speed_ = previous_speed;
    throw;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", speed);
  console_line(std::string("  🏃 散步速度已更新為 ") + text + " m/s");
  return true;
}

bool WalkRunner::toggle_reverse() {
  const bool playback = playback_ && playback_->active();
  if (!route_.load().is_alive() && !playback) {
    console_line("  ⚠️  目前沒在散步，無法反向");
    return reverse_.load();
  }
  const bool reversed = !reverse_.load();
  reverse_ = reversed;
  const std::string direction = reversed ? "↩️ 反向" : "▶️ 正向";
  console_line("  🔁 散步方向切換為 " + direction);
  if (playback) {
    console_line("  🎯 GPX 模式偵測到反向指令 → 切換到 step_walk 模式");
    playback_->end();
    const Worker tracker = route_.load();
    if (tracker.is_alive()) {
      stop_event_.set();
      tracker.join(std::chrono::duration<double>(3.0));
      route_ = Worker();
    }
    // The stepped walk turns on the tracker's leg, where the phone is.
    resume_leg_here(points_.load().size());
    const std::size_t index = index_.load();
    stop_event_.clear();
    pause_event_.set();
    start_stepped(points_.load(), speed_.load(), loop_.load());
    console_line("  ✅ 從索引 " + std::to_string(index) + " 以 step_walk 模式繼續（方向：" +
                 direction + "）");
  }
  return reversed;
}

WalkState WalkRunner::snapshot() const {
  WalkState state;
  state.running = route_.load().is_alive() || (playback_ && playback_->active());
  state.paused = state.running && paused();
  state.points = points_.load();
  state.speed = speed_.load();
  state.loop = loop_.load();
  state.reverse = reverse_.load();
  return state;
}

void WalkRunner::restart_from(const WalkState& state) {
  points_ = state.points;
  speed_ = state.speed;
  loop_ = state.loop;
  reverse_ = state.reverse;
  const auto [lat, lng] = hooks_.position();
  index_ = nearest_index(state.points, lat, lng);
  clear_leg();
  if (playback_) playback_->forget();
  stop_event_.clear();
  // Paused before the worker starts, so it takes no step.
  if (state.paused)
    pause();
  else
    pause_event_.set();
  start_stepped(state.points, state.speed, state.loop);
}

WalkRunner::Stopping WalkRunner::ask_to_stop() {
  Stopping stopping{route_.load(), sender_.load()};
  if (stopping.route.is_alive()) {
    stop_event_.set();
    pause_event_.set();
  }
  if (!stopping.route.is_alive()) stopping.route = Worker();
  if (!stopping.sender.is_alive()) stopping.sender = Worker();
  return stopping;
}

void WalkRunner::forget_later(const Stopping& stopping) {
  if (!stopping.route.valid() && !stopping.sender.valid()) return;
  workers_.start("teleport-cleanup", [this, stopping, wait = timings_.cleanup_wait] {
    stopping.route.join(wait);
    stopping.sender.join(wait);
    // Forget the threads only if no newer walk took their place.
    if (route_.load().same_as(stopping.route)) route_ = Worker();
    if (sender_.load().same_as(stopping.sender)) sender_ = Worker();
  });
}

bool WalkRunner::wait_stop(std::chrono::duration<double> timeout,
                           const std::stop_token& stop) const {
  return stop_event_.wait(timeout, stop) || stop.stop_requested();
}

bool WalkRunner::hold_while_paused(const std::stop_token& stop) const {
  while (!pause_event_.is_set()) {
    if (stop_event_.is_set() || stop.stop_requested()) return false;
    (void)pause_event_.wait(timings_.pause_poll, stop);
  }
  return !stop_event_.is_set() && !stop.stop_requested();
}

void WalkRunner::show_leg(std::size_t index) {
  index_ = index;
  leg_reverse_ = false;
  leg_target_ = index + 1;
}

}  // namespace tarvolo
