// GPX playback: the file, the player, its watchdog and the tracker.

#include "engine/gpx_playback.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>

#include "common/atomic_json.h"
#include "common/console.h"
#include "common/geo.h"
#include "engine/android/android_location_writer.h"

namespace tarvolo {
namespace {

using SystemMicros = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

std::string fixed(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

// 2026-12-15T05:23:32.123Z: milliseconds cut, not rounded.
std::string gpx_time(SystemMicros t) {
  const auto micros = t.time_since_epoch().count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long long rest = micros % 1000000;
  if (rest < 0) {
    rest += 1000000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, rest / 1000);
  return buf;
}

SystemMicros advanced(SystemMicros t, double seconds) {
  return t + std::chrono::microseconds(std::llround(seconds * 1e6));
}

}  // namespace

GpxPlayback::GpxPlayback(WalkRunner& runner, GpxHooks hooks, GpxTimings timings,
                         std::filesystem::path dir)
    : runner_(runner), hooks_(std::move(hooks)), timings_(timings), dir_(std::move(dir)) {}

GpxPlayback::~GpxPlayback() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  workers_.stop_and_join();
}

std::filesystem::path GpxPlayback::generate(const std::vector<RoutePoint>& points, double speed,
                                            bool loop) {
  if (!(speed > 0) || !std::isfinite(speed)) speed = DEFAULT_WALK_SPEED_MPS;
  std::vector<RoutePoint> path;
  const int passes = loop ? LOOP_PASSES : 1;
  path.reserve(points.size() * static_cast<std::size_t>(passes));
  for (int pass = 0; pass < passes; ++pass) path.insert(path.end(), points.begin(), points.end());

  SystemMicros t =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const double base =
      path.empty() ? 25.0
                   : AndroidLocationWriter::estimate_altitude(path.front().lat, path.front().lng);

  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"Tarvolo\">\n"
      "<trk><name>CityWalk</name><trkseg>\n";
  std::size_t count = 0;
  auto write_point = [&](double lat, double lng, double ele) {
    text += "<trkpt lat=\"" + fixed(lat, 8) + "\" lon=\"" + fixed(lng, 8) + "\"><ele>" +
            fixed(ele, 1) + "</ele><time>" + gpx_time(t) + "</time></trkpt>\n";
    ++count;
  };
  for (std::size_t k = 0; k + 1 < path.size(); ++k) {
    const RoutePoint& a = path[k];
    const RoutePoint& b = path[k + 1];
    const double d = haversine_m(a.lat, a.lng, b.lat, b.lng);
    if (d < 0.1) continue;
    const long long n = std::max(1LL, static_cast<long long>(d / speed));
    for (long long s = 0; s < n; ++s) {
      const double ratio = static_cast<double>(s) / static_cast<double>(n);
      const double lat = a.lat + (b.lat - a.lat) * ratio + jitter_(-0.000005, 0.000005);
      const double lng = a.lng + (b.lng - a.lng) * ratio + jitter_(-0.000005, 0.000005);
      const double ele = base + jitter_(-2.0, 2.0);
      t = advanced(t, 1.0 + jitter_(-0.1, 0.1));
      write_point(lat, lng, ele);
    }
  }
  if (!path.empty()) {
    t = advanced(t, 1.0);
    write_point(path.back().lat, path.back().lng, base + jitter_(-2.0, 2.0));
  }
  text += "</trkseg></trk>\n</gpx>";

  const std::filesystem::path file = dir_ / "current_walk.gpx";
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  write_file_atomic(file, text);
  console_line("  📄 GPX 產生完成: " + std::to_string(count) +
               " 個高密度 trackpoint（每秒 1 點，含海拔）");
  return file;
}

std::vector<std::string> GpxPlayback::play_command(const std::filesystem::path& gpx,
                                                   int index) const {
  return device_tool_play_command(index, hooks_.udid().value_or(""), gpx);
}

bool GpxPlayback::try_start(const std::vector<RoutePoint>& points, double speed, bool loop) {
  const DeviceToolConfig tool = hooks_.tool_config();
  try {
    const std::filesystem::path file = generate(points, speed, loop);
    const int index = std::max(0, hooks_.tool_format());
    std::shared_ptr<ChildProcess> player = start_device_tool(play_command(file, index), tool);
    hooks_.adopt_player(player);
    std::this_thread::sleep_for(timings_.start_check);
    if (!player->running()) {
      const std::optional<int> rc = player->exit_code();
      // The launcher sends the player's error output to the null device.
      console_line("  ⚠️  GPX play 失敗 (rc=" +
                   (rc ? std::to_string(*rc) : std::string("None")) + "): ");
      hooks_.adopt_player(std::shared_ptr<ChildProcess>());
      return false;
    }
    console_line("  ✅ GPX 播放啟動成功（PID=" + std::to_string(player->pid()) + "）");
    {
      std::lock_guard lock(mutex_);
      ++generation_;
      active_ = true;
    }
    start_tracker(points, speed);
    start_watchdog(file, index);
    return true;
  } catch (const std::exception& e) {
    console_line(std::string("  ⚠️  GPX play 例外: ") + e.what());
    return false;
  }
}

void GpxPlayback::end() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    active_ = false;
  }
  hooks_.kill_player();
}

void GpxPlayback::start_watchdog(const std::filesystem::path& gpx, int index) {
  std::lock_guard lock(mutex_);
  const std::uint64_t generation = generation_;
  const std::vector<std::string> command = play_command(gpx, index);
  workers_.start("gpx-watchdog", [this, command, generation](std::stop_token stop) {
    const DeviceToolConfig tool = hooks_.tool_config();
    const int limit = WATCHDOG_RESTART_LIMIT;
    int restarts = 0;
    // A speed change or reversal only pulses the stop event, so the walk
    // having left playback is read from the generation, not the event.
    auto still_playing = [&] { return generation_ == generation && active_.load(); };
    while (!runner_.stop_requested()) {
      if (runner_.wait_stop(timings_.watchdog_interval, stop)) return;
      {
        std::lock_guard state(mutex_);
        if (!still_playing()) return;
      }
      if (hooks_.player_alive()) {
        restarts = 0;
        continue;
      }
      if (restarts >= limit) {
        console_line("  ❌ GPX watchdog：重啟次數超過 " + std::to_string(limit) + "，放棄");
        return;
      }
      ++restarts;
      console_line("  🔄 GPX watchdog：進程死亡，自動重啟 (第 " + std::to_string(restarts) + " 次)");
      try {
        std::shared_ptr<ChildProcess> player;
        {
          // Held while the new player is stored, so leaving playback either
          // sees it and ends it, or this watchdog sees playback is over.
          std::lock_guard state(mutex_);
          if (!still_playing() || runner_.stop_requested()) return;
          hooks_.kill_player();
          player = start_device_tool(command, tool);
          hooks_.adopt_player(player);
        }
        if (runner_.wait_stop(timings_.restart_wait, stop)) return;
        if (player->running())
          console_line("  ✅ GPX watchdog：重啟成功（PID=" + std::to_string(player->pid()) + "）");
        else
          console_line("  ⚠️  GPX watchdog：重啟失敗");
      } catch (const std::exception& e) {
        console_line(std::string("  ⚠️  GPX watchdog 重啟例外: ") + e.what());
      }
    }
  });
}

void GpxPlayback::start_tracker(std::vector<RoutePoint> points, double speed) {
  if (!(speed > 0) || !std::isfinite(speed)) speed = DEFAULT_WALK_SPEED_MPS;
  runner_.adopt_route_worker(workers_.start(
      "walk-tracker", [this, points = std::move(points), speed](std::stop_token stop) {
        // The player loops the file; the shown position starts over at the first
        // point the same way, without walking back from the last.
        while (!runner_.stop_requested()) {
          for (std::size_t i = 0; i + 1 < points.size(); ++i) {
            if (runner_.stop_requested() || !runner_.hold_while_paused(stop)) return;
            const RoutePoint& a = points[i];
            const RoutePoint& b = points[i + 1];
            // The leg shown, so that leaving playback goes on from here.
            runner_.show_leg(i);
            const double duration = std::max(haversine_m(a.lat, a.lng, b.lat, b.lng) / speed, 0.5);
            const long long steps = std::max(1LL, static_cast<long long>(duration / 1.0));
            const double interval = duration / static_cast<double>(steps);
            for (long long s = 0; s <= steps; ++s) {
              if (runner_.stop_requested() || !runner_.hold_while_paused(stop)) return;
              const double ratio = static_cast<double>(s) / static_cast<double>(steps);
              hooks_.move(a.lat + (b.lat - a.lat) * ratio, a.lng + (b.lng - a.lng) * ratio);
              if (s < steps && runner_.wait_stop(interval * timings_.tracker_second, stop)) return;
            }
          }
          if (points.size() < 2) return;
        }
      }));
}

}  // namespace tarvolo
