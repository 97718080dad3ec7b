// libFuzzer target for event dates and offsets: the ISO 8601 reader, the
// fixed-offset zones and the status and operation rule over a whole events
// document. Built and run by scripts/fuzz (target event_dates).
//
// Besides crashes it checks that every accepted date-time names the same
// instant when written back in UTC and read again, and that a document's
// answers hold only events the rule could place.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "content/events.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// The instant as "YYYY-MM-DDTHH:MM:SS.ffffffZ", when its year has four digits.
std::optional<std::string> utc_text(tarvolo::EventInstant instant) {
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999) return std::nullopt;
  const hh_mm_ss<microseconds> time{instant - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", y,
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()));
  return text;
}

void date_round_trip(const std::string& text) {
  const Json value = text;
  const auto instant = tarvolo::_parse_event_datetime(&value);
  if (!instant) return;
  const auto back = utc_text(*instant);
  if (!back) return;
  const Json again = *back;
  const auto reread = tarvolo::_parse_event_datetime(&again);
  check(reread && *reread == *instant, "a date-time written back in UTC names the same instant");
}

void document(const Json& doc, tarvolo::EventInstant now) {
  const Json* events = doc.is_object() && doc.contains("events") ? &doc["events"] : nullptr;
  const Json current =
      doc.is_object() && doc.contains("current_event") ? doc["current_event"] : Json();
  for (const std::optional<double> user :
       {std::optional<double>{}, std::optional<double>{9.0}, std::optional<double>{-14.0},
        std::optional<double>{15.0}}) {
    const Json answer = tarvolo::current_events_answer(doc, current, user, now, 480);
    std::size_t input_events = events && events->is_array() ? events->size() : 0;
    check(answer.dump().size() > 0, "the answer serialises");
    if (const auto listed = answer.find("events"); listed != answer.end() && listed->is_array()) {
      check(listed->size() <= input_events, "no event is invented");
      for (const auto& e : *listed) {
        const auto status = e.value("status", std::string());
        check(status != "ended", "ended events are left out");
        // Undated events ("unknown") are left to the zone rule, as the guard defines.
        if (e.value("can_operate", false))
          check(status == "active" || status == "unknown",
                "no upcoming or ended event can be operated");
      }
    }
  }
  (void)tarvolo::events_list_answer(doc, current);
  if (events && events->is_array()) {
    for (const auto& event : *events) {
      (void)tarvolo::_event_status(event, now);
      if (event.is_object()) {
        const Json* offset =
            event.contains("timezone_offset") ? &event["timezone_offset"] : nullptr;
        if (const auto zone = tarvolo::_fixed_offset_tz(offset))
          check(*zone >= -14 * 60 && *zone <= 14 * 60, "a fixed zone stays within 14 hours");
        for (const char* key : {"start_date", "end_date"})
          if (event.contains(key) && event[key].is_string())
            date_round_trip(event[key].get<std::string>());
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  date_round_trip(text);
  const Json number = Json::parse(text, nullptr, false);
  if (number.is_number()) {
    const auto zone = tarvolo::_fixed_offset_tz(&number);
    if (zone) check(*zone >= -14 * 60 && *zone <= 14 * 60, "a fixed zone stays within 14 hours");
    if (zone) (void)tarvolo::zone_clock(tarvolo::EventInstant{}, *zone);
  }
  if (number.is_discarded()) return 0;
  // Two instants around the events a document is likely to name.
  for (const auto now :
       {tarvolo::EventInstant(sys_days(year{2025} / 12 / 31) + hours(23) + minutes(45)),
        tarvolo::EventInstant(sys_days(year{2026} / 6 / 1))}) {
    document(number, now);
  }
  return 0;
}
