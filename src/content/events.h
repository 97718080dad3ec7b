#pragma once
// Time-limited events at real places: their status, the rule that says when
// the user may teleport or walk to their spots, and the user's choice of the
// current event.

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarvolo {

using EventInstant = std::chrono::sys_time<std::chrono::microseconds>;

// From 23:30 of the event's local day until its midnight nothing may start.
inline constexpr int EVENT_OPERATION_CUTOFF_MINUTE = 1410;
inline constexpr const char* EVENT_NOT_FOUND = "找不到指定活動";

// An ISO 8601 date-time with a UTC offset or "Z"; none when it does not parse
// or names no offset (it could not be placed in time).
[[nodiscard]] std::optional<EventInstant> _parse_event_datetime(
    const nlohmann::ordered_json* value);
// "upcoming", "active", "ended" or "unknown".
[[nodiscard]] std::string _event_status(const nlohmann::ordered_json& event, EventInstant now);
// A fixed zone as whole minutes east of UTC; none outside -14 .. +14 hours.
[[nodiscard]] std::optional<int> _fixed_offset_tz(const nlohmann::ordered_json* value);

struct ZoneClock {
  std::string day_key;     // YYYY-MM-DD
  std::string time_label;  // HH:MM
  int minute_of_day = 0;
};
[[nodiscard]] ZoneClock zone_clock(EventInstant now, int offset_minutes);
// The computer's own offset at that instant.
[[nodiscard]] int local_utc_offset_minutes(EventInstant now);

struct EventGuard {
  bool allowed = false;
  std::string reason;
};
// `local_offset_minutes` stands in when the user's offset is absent or invalid.
[[nodiscard]] EventGuard _event_allows_operation(const nlohmann::ordered_json* event,
                                                 std::optional<double> user_offset,
                                                 EventInstant now, int local_offset_minutes);

// The answer of the current-events endpoint for this file and choice.
[[nodiscard]] nlohmann::ordered_json current_events_answer(
    const nlohmann::ordered_json& doc, const nlohmann::ordered_json& current_event,
    std::optional<double> user_offset, EventInstant now, int local_offset_minutes);
[[nodiscard]] nlohmann::ordered_json events_list_answer(
    const nlohmann::ordered_json& doc, const nlohmann::ordered_json& current_event);
[[nodiscard]] const nlohmann::ordered_json* find_event(const nlohmann::ordered_json& doc,
                                                       const nlohmann::ordered_json& id);

class EventStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The shipped events file is read-only once installed, so the user's choice
// of current event lives in the user data directory beside it.
class EventStore {
 public:
  EventStore(std::filesystem::path events_file, std::filesystem::path choice_file)
      : events_file_(std::move(events_file)), choice_file_(std::move(choice_file)) {}
  // The events file (null current event and no events when it is missing);
  // throws EventStoreError when it exists but cannot be read or parsed.
  [[nodiscard]] nlohmann::ordered_json read_events() const;
  // The user's choice, or the file's own `current_event` when no readable
  // choice was stored.
  [[nodiscard]] nlohmann::ordered_json current_event(const nlohmann::ordered_json& doc) const;
  // Stores the choice (null clears it); throws AtomicWriteError.
  void set_current_event(const nlohmann::ordered_json& id) const;

 private:
  std::filesystem::path events_file_;
  std::filesystem::path choice_file_;
};

inline constexpr const char* EVENT_CHOICE_FILE = "event_choice.json";

}  // namespace tarvolo
