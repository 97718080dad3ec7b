#include "content/events.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/atomic_json.h"
#include "common/json_values.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

constexpr const char* DEFAULT_ZONE_LABEL = "活動當地時間";

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(const std::string& s, std::size_t& pos, std::size_t count) {
  if (pos + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool take(const std::string& s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

std::optional<double> number_of(const Json* value) {
  if (!value || value->is_boolean()) return std::nullopt;
  return json_number(value);
}

std::string zone_label(const Json& event) {
  const Json* label = json_member(event, "timezone_label");
  if (label && label->is_string() && !label->get<std::string>().empty())
    return label->get<std::string>();
  return DEFAULT_ZONE_LABEL;
}

std::optional<int> user_zone(std::optional<double> hours) {
  if (!hours) return std::nullopt;
  const Json value = *hours;
  return _fixed_offset_tz(&value);
}

const Json& events_of(const Json& doc) {
  static const Json empty = Json::array();
  const Json* events = json_member(doc, "events");
  return events && events->is_array() ? *events : empty;
}

}  // namespace

std::optional<EventInstant> _parse_event_datetime(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string s = value->get<std::string>();
  for (std::size_t at; (at = s.find('Z')) != std::string::npos;) s.replace(at, 1, "+00:00");
  std::size_t pos = 0;
  const auto y = digits(s, pos, 4);
  if (!y || !take(s, pos, '-')) return std::nullopt;
  const auto mo = digits(s, pos, 2);
  if (!mo || !take(s, pos, '-')) return std::nullopt;
  const auto d = digits(s, pos, 2);
  if (!d || !(take(s, pos, 'T') || take(s, pos, ' '))) return std::nullopt;
  const auto h = digits(s, pos, 2);
  if (!h) return std::nullopt;
  int mi = 0, sec = 0;
  long micro = 0;
  if (take(s, pos, ':')) {
    const auto m = digits(s, pos, 2);
    if (!m) return std::nullopt;
    mi = *m;
    if (take(s, pos, ':')) {
      const auto sv = digits(s, pos, 2);
      if (!sv) return std::nullopt;
      sec = *sv;
      if (take(s, pos, '.') || take(s, pos, ',')) {
        int n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          if (n < 6) micro = micro * 10 + (s[pos] - '0');
          ++n;
          ++pos;
        }
        if (n == 0) return std::nullopt;
        for (; n < 6; ++n) micro *= 10;
      }
    }
  }
  // The offset is required: without one the instant is unknown.
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  const int sign = s[pos++] == '-' ? -1 : 1;
  const auto oh = digits(s, pos, 2);
  if (!oh) return std::nullopt;
  int om = 0;
  if (pos < s.size()) {
    const bool colon = take(s, pos, ':');
    const auto m = digits(s, pos, 2);
    if (!m) return std::nullopt;
    om = *m;
    if (colon && take(s, pos, ':') && !digits(s, pos, 2)) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  if (!date.ok() || *h > 23 || mi > 59 || sec > 59 || *oh > 23 || om > 59) return std::nullopt;
  const auto local = sys_days(date) + hours(*h) + minutes(mi) + seconds(sec) + microseconds(micro);
  return EventInstant(local - sign * (hours(*oh) + minutes(om)));
}

std::string _event_status(const Json& event, EventInstant now) {
  const auto start = _parse_event_datetime(json_member(event, "start_date"));
  const auto end = _parse_event_datetime(json_member(event, "end_date"));
  if (!start || !end) return "unknown";
  if (now < *start) return "upcoming";
  if (now > *end) return "ended";
  return "active";
}

std::optional<int> _fixed_offset_tz(const Json* value) {
  const auto hours_value = number_of(value);
  if (!hours_value || !std::isfinite(*hours_value) || *hours_value < -14 || *hours_value > 14)
    return std::nullopt;
  return static_cast<int>(std::nearbyint(*hours_value * 60.0));
}

ZoneClock zone_clock(EventInstant now, int offset_minutes) {
  const auto local = floor<seconds>(now) + minutes(offset_minutes);
  const auto day_start = floor<days>(local);
  const year_month_day date{day_start};
  const int minute = static_cast<int>(duration_cast<minutes>(local - day_start).count());
  char day_key[32], label[32];
  std::snprintf(day_key, sizeof day_key, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  std::snprintf(label, sizeof label, "%02d:%02d", minute / 60, minute % 60);
  return {day_key, label, minute};
}

int local_utc_offset_minutes(EventInstant now) {
  const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(now));
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<int>(tm.tm_gmtoff / 60);
}

EventGuard _event_allows_operation(const Json* event, std::optional<double> user_offset,
                                   EventInstant now, int local_offset_minutes) {
  if (!event) return {false, EVENT_NOT_FOUND};
  const std::string status = _event_status(*event, now);
  if (status == "upcoming") return {false, "活動尚未開始"};
  if (status == "ended") return {false, "活動已結束"};
  const auto event_zone = _fixed_offset_tz(json_member(*event, "timezone_offset"));
  if (!event_zone) return {false, "活動所在地時區資料格式錯誤"};
  const int user = user_zone(user_offset).value_or(local_offset_minutes);
  const ZoneClock there = zone_clock(now, *event_zone);
  const ZoneClock here = zone_clock(now, user);
  const std::string label = zone_label(*event);
  if (there.day_key != here.day_key)
    return {false,
            "目前日期與活動所在地不同日（" + label + "：" + there.day_key + "），先只能查看地點。"};
  if (there.minute_of_day >= EVENT_OPERATION_CUTOFF_MINUTE)
    return {false, "活動所在地已接近跨日（" + label + " " + there.time_label +
                       "），23:30 後不開放傳送或散步。"};
  return {true, ""};
}

Json current_events_answer(const Json& doc, const Json& current_event,
                           std::optional<double> user_offset, EventInstant now,
                           int local_offset_minutes) {
  Json listed = Json::array();
  for (const auto& event : events_of(doc)) {
    if (!event.is_object()) continue;
    const std::string status = _event_status(event, now);
    if (status == "ended") continue;
    const EventGuard guard =
        _event_allows_operation(&event, user_offset, now, local_offset_minutes);
    Json copy = event;
    copy["status"] = status;
    copy["can_operate"] = guard.allowed;
    copy["timezone_lock_reason"] = guard.reason;
    if (const auto zone = _fixed_offset_tz(json_member(event, "timezone_offset"))) {
      const ZoneClock there = zone_clock(now, *zone);
      copy["event_local_date"] = there.day_key;
      copy["event_local_time"] = there.time_label;
      copy["operation_cutoff_local"] = "23:30";
    }
    listed.push_back(std::move(copy));
  }
  Json chosen = nullptr;
  for (const auto& event : listed)
    if (!current_event.is_null() && event.contains("id") && event["id"] == current_event) {
      chosen = event;
      break;
    }
  if (chosen.is_null() && !listed.empty()) chosen = listed.front();
  const Json* updated = json_member(doc, "last_updated");
  return Json{{"active", !listed.empty()},
              {"event", chosen},
              {"events", listed},
              {"last_updated", updated ? *updated : Json(nullptr)}};
}

Json events_list_answer(const Json& doc, const Json& current_event) {
  Json summaries = Json::array();
  for (const auto& event : events_of(doc)) {
    if (!event.is_object()) continue;
    auto field = [&](const char* key) {
      const Json* v = json_member(event, key);
      return v ? *v : Json(nullptr);
    };
    const Json* spots = json_member(event, "spots");
    summaries.push_back(
        Json{{"id", field("id")},
             {"name", field("name")},
             {"region", field("region")},
             {"start_date", field("start_date")},
             {"end_date", field("end_date")},
             {"spots_count", spots && spots->is_array() ? spots->size() : 0},
             {"is_current", !current_event.is_null() && field("id") == current_event}});
  }
  return Json{{"events", summaries}, {"current", current_event}};
}

const Json* find_event(const Json& doc, const Json& id) {
  if (id.is_null()) return nullptr;
  for (const auto& event : events_of(doc)) {
    const Json* event_id = json_member(event, "id");
    if (event_id && *event_id == id) return &event;
  }
  return nullptr;
}

Json EventStore::read_events() const {
  std::error_code ec;
  if (!std::filesystem::exists(events_file_, ec))
    return Json{{"current_event", nullptr}, {"events", Json::array()}};
  std::ifstream in(events_file_, std::ios::binary);
  if (!in) throw EventStoreError("cannot read " + events_file_.string());
  std::ostringstream text;
  text << in.rdbuf();
  Json doc = Json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    throw EventStoreError("invalid JSON in " + events_file_.string());
  return doc;
}

Json EventStore::current_event(const Json& doc) const {
  std::ifstream in(choice_file_, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    const Json choice = Json::parse(text.str(), nullptr, false);
    const Json* id = choice.is_discarded() ? nullptr : json_member(choice, "current_event");
    if (id && (id->is_null() || id->is_string())) return *id;
  }
  const Json* shipped = json_member(doc, "current_event");
  return shipped ? *shipped : Json(nullptr);
}

void EventStore::set_current_event(const Json& id) const {
  write_json_atomic(choice_file_, Json{{"current_event", id}});
}

}  // namespace tarvolo
