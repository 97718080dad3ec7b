#include "engine/home_return.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/console.h"
#include "common/json_values.h"
#include "common/numbers.h"
#include "common/unicode_chars.h"

namespace tarvolo {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* HOME_LABEL = "Ruvo回家 · 已記住的真實位置";

// A number, or decimal text; booleans and everything else are not.
std::optional<double> number_of(const Json* value) {
  if (!value || value->is_boolean()) return std::nullopt;
  if (value->is_number() || value->is_string()) return json_number(value);
  return std::nullopt;
}

bool in_range(double lat, double lng) {
  return std::isfinite(lat) && std::isfinite(lng) && lat >= -90 && lat <= 90 && lng >= -180 &&
         lng <= 180 && !(lat == 0 && lng == 0);
}

std::string label_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

std::string seconds_text(double seconds) {
  if (seconds == std::floor(seconds) && std::fabs(seconds) < 1e15)
    return std::to_string(static_cast<long long>(seconds));
  return format_double(seconds);
}

}  // namespace

// One started worker: its own events, so a worker that outlives its stop
// keeps seeing its own stop.
struct HomeReturn::Run {
  std::shared_ptr<Event> stop;
  std::shared_ptr<Event> pause;
  RuvoPicker picker;
  RuvoTarget home;
  double interval_s = DEFAULT_INTERVAL_S;
};

HomeReturn::HomeReturn(HomeReturnHooks hooks, HomeReturnClock clock)
    : hooks_(std::move(hooks)),
      clock_(std::move(clock)),
      stop_event_(std::make_shared<Event>()),
      pause_event_(std::make_shared<Event>()) {
  pause_event_->set();
}

HomeReturn::~HomeReturn() { close(); }

void HomeReturn::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    stop_event_->set();
    pause_event_->set();
  }
  workers_.stop_and_join();
}

RuvoTarget HomeReturn::normalize_target(const Json& target) {
  if (!target.is_array() || target.size() != 3)
    throw std::invalid_argument("Ruvo回家的候選位置格式無效。");
  const auto lat_value = number_of(&target[0]);
  const auto lng_value = number_of(&target[1]);
  if (!lat_value || !lng_value) throw std::invalid_argument("Ruvo回家的候選位置格式無效。");
  const double lat = lat_value.value();
  const double lng = lng_value.value();
  if (!in_range(lat, lng)) throw std::invalid_argument("Ruvo回家的候選位置超出有效範圍。");
  std::string label = label_text(target[2]);
  if (label.empty()) label = "Ruvo回家";
  return {lat, lng, truncate_chars(label, MAX_LABEL_CHARS)};
}

bool HomeReturn::start(RuvoPicker picker, const Json& anchor, const Json& interval_s) {
  std::lock_guard start_lock(start_mutex_);
  const Json* lat_value = json_member(anchor, "lat");
  const Json* lng_value = json_member(anchor, "lng");
  if (!lat_value || !lng_value || !lat_value->is_number() || !lng_value->is_number()) {
    hooks_.refuse("Ruvo回家的真實位置格式無效。");
    return false;
  }
  const double lat = lat_value->get<double>();
  const double lng = lng_value->get<double>();
  if (!in_range(lat, lng)) {
    hooks_.refuse("Ruvo回家的真實位置超出有效範圍。");
    return false;
  }
  if (hooks_.stop_movement) hooks_.stop_movement();
  stop();
  {
    std::lock_guard lock(mutex_);
    if (worker_.is_alive()) {
      hooks_.refuse("上一輪Ruvo回家仍在停止中，請稍候再啟動。");
      return false;
    }
  }
  const auto interval_value = number_of(&interval_s);
  if (!interval_value) {
    hooks_.refuse("Ruvo回家的間隔秒數格式無效。");
    return false;
  }
  const double interval = interval_value.value();
  if (!std::isfinite(interval)) {
    hooks_.refuse("Ruvo回家的間隔秒數必須是有限數值。");
    return false;
  }

  auto run_state = std::make_shared<Run>();
  run_state->stop = std::make_shared<Event>();
  run_state->pause = std::make_shared<Event>();
  run_state->pause->set();
  run_state->picker = std::move(picker);
  const Json* label = json_member(anchor, "label");
  run_state->home = {lat, lng, label ? label_text(*label) : ""};
  run_state->interval_s = std::max(MIN_INTERVAL_S, interval);

  std::lock_guard lock(mutex_);
  if (closed_) return false;
  stop_event_ = run_state->stop;
  pause_event_ = run_state->pause;
  interval_s_ = run_state->interval_s;
  history_.clear();
  current_.reset();
  anchor_ = run_state->home;
  worker_ = workers_.start("ruvo-worker", [this, run_state] { run(run_state); });
  return true;
}

bool HomeReturn::pause() {
  std::lock_guard lock(mutex_);
  if (!worker_.is_alive()) return false;
  pause_event_->clear();
  console_line("  ⏸️  Ruvo回家已暫停");
  return true;
}

bool HomeReturn::resume() {
  std::lock_guard lock(mutex_);
  if (!worker_.is_alive()) return false;
  pause_event_->set();
  console_line("  ▶️  Ruvo回家繼續");
  return true;
}

bool HomeReturn::stop() {
  std::shared_ptr<Event> stop_event;
  std::shared_ptr<Event> pause_event;
  Worker worker;
  {
    std::lock_guard lock(mutex_);
    stop_event = stop_event_;
    pause_event = pause_event_;
    worker = worker_;
  }
  stop_event->set();
  pause_event->set();  // a paused worker wakes and sees the stop
  if (worker.is_alive() && !worker.is_current()) worker.join(clock_.stop_join_timeout);
  if (worker.is_alive()) return false;
  std::lock_guard lock(mutex_);
  // A start that came in meanwhile owns the fields now.
  if (worker_.valid() && worker_.same_as(worker)) {
    worker_ = Worker();
    anchor_.reset();
  } else if (!worker_.valid()) {
    anchor_.reset();
  }
  return true;
}

Json HomeReturn::status() const {
  std::lock_guard lock(mutex_);
  const bool running = worker_.is_alive();
  Json history = Json::array();
  const std::size_t skip = history_.size() > STATUS_HISTORY ? history_.size() - STATUS_HISTORY : 0;
  for (std::size_t i = skip; i < history_.size(); ++i) history.push_back(history_[i]);
  return Json{{"running", running},
              {"paused", running && !pause_event_->is_set()},
              {"interval_s", interval_s_},
              {"current", current_ ? *current_ : Json(nullptr)},
              {"history", std::move(history)}};
}

bool HomeReturn::wait_interval(const Event& stop, double seconds) const {
  const std::chrono::duration<double> interval(seconds);
  if (clock_.wait) return clock_.wait(stop, interval);
  return stop.wait(interval);
}

void HomeReturn::run(const std::shared_ptr<Run>& run) {
  const Event& stop = *run->stop;
  bool home_next = true;
  console_line("  🐦 Ruvo回家啟動，每 " + seconds_text(run->interval_s) +
               " 秒在目前地點與同時區地點間交替");
  while (!stop.is_set()) {
    run->pause->wait();
    if (stop.is_set()) break;

    RuvoTarget target;
    try {
      if (home_next) {
        RuvoTarget home = run->home;
        {
          std::lock_guard lock(mutex_);
          if (anchor_ && stop_event_ == run->stop) home = *anchor_;
        }
        target = normalize_target(Json::array({home.lat, home.lng, HOME_LABEL}));
      } else {
        if (!run->picker) throw std::runtime_error("沒有選點方式");
        target = normalize_target(run->picker());
      }
    } catch (const std::exception& e) {
      console_line(std::string("  ⚠️  Ruvo回家 picker 失敗: ") + e.what());
      if (wait_interval(stop, run->interval_s)) break;
      continue;
    }

    if (!hooks_.teleport(target.lat, target.lng, target.label)) {
      console_line("  ⚠️  Ruvo回家定位寫入失敗");
      if (wait_interval(stop, run->interval_s)) break;
      continue;
    }
    if (stop.is_set()) break;
    home_next = !home_next;
    {
      const SystemTime now = clock_.now ? clock_.now() : std::chrono::system_clock::now();
      Json jump{{"lat", target.lat},
                {"lng", target.lng},
                {"label", target.label},
                {"ts", local_iso(now)}};
      std::lock_guard lock(mutex_);
      // A later start has emptied the history for its own worker.
      if (stop_event_ == run->stop) {
        current_ = jump;
        history_.push_back(std::move(jump));
        while (history_.size() > HISTORY_MAX) history_.pop_front();
      }
    }
    if (wait_interval(stop, run->interval_s)) break;
  }
  console_line("  🐦 Ruvo回家結束");
}

}  // namespace tarvolo
