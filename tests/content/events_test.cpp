#include "content/events.h"

#include <gtest/gtest.h>

#include "common/atomic_json.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

EventInstant at(const std::string& text) {
  const Json value = text;
  const auto parsed = _parse_event_datetime(&value);
  if (!parsed) throw std::runtime_error("unparsable " + text);
  return *parsed;
}

TEST(EventsTest, DateTimesParseToInstants) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"2026-12-15T00:00:00Z", true},
      {"2026-12-15T09:00:00+09:00", true},
      {"2026-12-15 09:00+0900", true},
      {"2026-12-15T09:00:00.123456+09:00", true},
      {"2026-12-15T09+09", true},
      {"2026-12-15T09:00:00", false},
      {"2026-12-15", false},
      {"2026-02-30T00:00:00Z", false},
      {"2026-12-15T24:00:00Z", false},
      {"not a date", false},
      {"2026-12-15T09:00:00+09:00 ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const Json value = c.text;
    EXPECT_EQ(_parse_event_datetime(&value).has_value(), c.ok) << c.text;
  }
  const Json number = 20261215;
  EXPECT_FALSE(_parse_event_datetime(&number));
  EXPECT_EQ(at("2026-12-15T00:00:00Z"), at("2026-12-15T09:00:00+09:00"));
  EXPECT_EQ(at("2026-12-15T00:00:00Z"), at("2026-12-14T19:30:00-04:30"));
  EXPECT_EQ(at("2026-12-15T09:00:00.5+09:00") - at("2026-12-15T00:00:00Z"), milliseconds(500));
}

TEST(EventsTest, StatusIncludesBothBounds) {
  const Json event = {{"start_date", "2026-12-15T09:00:00+09:00"},
                      {"end_date", "2026-12-20T00:00:00Z"}};
  EXPECT_EQ(_event_status(event, at("2026-12-15T00:00:00Z")), "active");
  EXPECT_EQ(_event_status(event, at("2026-12-14T23:59:59Z")), "upcoming");
  EXPECT_EQ(_event_status(event, at("2026-12-20T00:00:00Z")), "active");
  EXPECT_EQ(_event_status(event, at("2026-12-20T00:00:01Z")), "ended");
  EXPECT_EQ(_event_status(Json{{"start_date", "soon"}, {"end_date", "2026-12-20T00:00:00Z"}},
                          at("2026-12-15T00:00:00Z")),
            "unknown");
}

TEST(EventsTest, FixedOffsetZones) {
  auto zone = [](const Json& v) { return _fixed_offset_tz(&v); };
  EXPECT_EQ(zone(9), 540);
  EXPECT_EQ(zone("-3.5"), -210);
  EXPECT_EQ(zone(14), 840);
  EXPECT_EQ(zone(-14), -840);
  EXPECT_EQ(zone(5.75), 345);
  EXPECT_EQ(zone(0.0125), 1);  // whole minutes, rounded
  EXPECT_EQ(zone(-0.0125), -1);
  EXPECT_FALSE(zone(15));
  EXPECT_FALSE(zone(-14.5));
  EXPECT_FALSE(zone("nine"));
  EXPECT_FALSE(zone(true));
  EXPECT_FALSE(zone(nullptr));
  const ZoneClock c = zone_clock(at("2026-12-15T14:29:59Z"), 540);
  EXPECT_EQ(c.day_key, "2026-12-15");
  EXPECT_EQ(c.time_label, "23:29");
  EXPECT_EQ(c.minute_of_day, 1409);
  EXPECT_EQ(zone_clock(at("2026-01-01T02:00:00Z"), -180).day_key, "2025-12-31");
}

TEST(EventsTest, GuardFollowsTheEventsClock) {
  const Json event = {{"id", "e"},
                      {"start_date", "2026-12-01T00:00:00+09:00"},
                      {"end_date", "2026-12-31T23:59:59+09:00"},
                      {"timezone_offset", 9},
                      {"timezone_label", "東京時間"}};
  const int local = 0;
  auto guard = [&](const Json* e, std::optional<double> user, const char* when) {
    return _event_allows_operation(e, user, at(when), local);
  };
  EXPECT_TRUE(guard(&event, 8, "2026-12-15T14:29:00Z").allowed);
  EXPECT_EQ(guard(&event, 8, "2026-12-15T14:30:00Z").reason,
            "活動所在地已接近跨日（東京時間 23:30），23:30 後不開放傳送或散步。");
  EXPECT_EQ(guard(&event, 8, "2026-12-15T15:00:00Z").reason,
            "目前日期與活動所在地不同日（東京時間：2026-12-16），先只能查看地點。");
  EXPECT_EQ(guard(nullptr, 8, "2026-12-15T10:00:00Z").reason, "找不到指定活動");
  EXPECT_EQ(guard(&event, 9, "2026-11-30T14:59:59Z").reason, "活動尚未開始");
  EXPECT_EQ(guard(&event, 9, "2026-12-31T15:00:00Z").reason, "活動已結束");
  // An offset outside -14 .. +14 (or none) falls back to the computer's: UTC here,
  // whose date differs from Tokyo's after 15:00 UTC.
  EXPECT_TRUE(guard(&event, 20, "2026-12-15T10:00:00Z").allowed);
  EXPECT_FALSE(guard(&event, 20, "2026-12-15T15:10:00Z").allowed);
  EXPECT_FALSE(guard(&event, std::nullopt, "2026-12-15T15:10:00Z").allowed);
  EXPECT_TRUE(guard(&event, 9, "2026-12-15T15:10:00Z").allowed);

  Json bad_zone = event;
  bad_zone["timezone_offset"] = 15;
  EXPECT_EQ(guard(&bad_zone, 9, "2026-12-15T10:00:00Z").reason, "活動所在地時區資料格式錯誤");
  Json no_dates = event;
  no_dates["start_date"] = "whenever";
  no_dates.erase("timezone_label");
  EXPECT_TRUE(guard(&no_dates, 9, "2026-12-15T10:00:00Z").allowed);
  EXPECT_EQ(guard(&no_dates, 8, "2026-12-15T15:00:00Z").reason,
            "目前日期與活動所在地不同日（活動當地時間：2026-12-16），先只能查看地點。");
}

TEST(EventsTest, AnswersListOnlyRunningEventsAndTheChoice) {
  const Json doc = {{"current_event", "b"},
                    {"events",
                     {{{"id", "a"},
                       {"name", "A"},
                       {"region", "東京"},
                       {"start_date", "2026-12-01T00:00:00Z"},
                       {"end_date", "2026-12-14T23:59:59Z"},
                       {"timezone_offset", 9},
                       {"spots", {1, 2, 3}}},
                      {{"id", "b"},
                       {"name", "B"},
                       {"region", "大阪"},
                       {"start_date", "2026-12-01T00:00:00Z"},
                       {"end_date", "2026-12-31T00:00:00Z"},
                       {"timezone_offset", "15"},
                       {"extra", {{"kept", true}}}},
                      {{"id", "c"},
                       {"name", "C"},
                       {"region", "首爾"},
                       {"start_date", "?"},
                       {"end_date", "?"},
                       {"timezone_offset", 9}}}},
                    {"last_updated", "2026-12-01"}};
  const auto now = at("2026-12-15T03:00:00Z");
  const Json current = current_events_answer(doc, "b", 9, now, 0);
  EXPECT_EQ(current["active"], true);
  ASSERT_EQ(current["events"].size(), 2u);
  const Json& b = current["events"][0];
  EXPECT_EQ(current["event"], b);
  EXPECT_EQ(b["status"], "active");
  EXPECT_EQ(b["can_operate"], false);
  EXPECT_EQ(b["timezone_lock_reason"], "活動所在地時區資料格式錯誤");
  EXPECT_FALSE(b.contains("event_local_date"));
  EXPECT_EQ(b["extra"], Json({{"kept", true}}));
  const Json& c = current["events"][1];
  EXPECT_EQ(c["status"], "unknown");
  EXPECT_EQ(c["can_operate"], true);
  EXPECT_EQ(c["event_local_date"], "2026-12-15");
  EXPECT_EQ(c["event_local_time"], "12:00");
  EXPECT_EQ(c["operation_cutoff_local"], "23:30");
  EXPECT_EQ(current["last_updated"], "2026-12-01");
  EXPECT_EQ(current_events_answer(doc, nullptr, 9, now, 0)["event"]["id"], "b");
  EXPECT_EQ(current_events_answer(doc, "zz", 9, now, 0)["event"]["id"], "b");

  const Json list = events_list_answer(doc, "b");
  EXPECT_EQ(list["current"], "b");
  ASSERT_EQ(list["events"].size(), 3u);
  EXPECT_EQ(list["events"][0], Json({{"id", "a"},
                                     {"name", "A"},
                                     {"region", "東京"},
                                     {"start_date", "2026-12-01T00:00:00Z"},
                                     {"end_date", "2026-12-14T23:59:59Z"},
                                     {"spots_count", 3},
                                     {"is_current", false}}));
  EXPECT_EQ(list["events"][1]["is_current"], true);

  const Json none = current_events_answer(Json::object(), nullptr, std::nullopt, now, 0);
  EXPECT_EQ(none, Json({{"active", false},
                        {"event", nullptr},
                        {"events", Json::array()},
                        {"last_updated", nullptr}}));
}

TEST(EventsTest, ChoiceLivesBesideTheShippedFile) {
  test::TempDir dir;
  const auto shipped = dir.path() / "events.json";
  const auto choice = dir.path() / "user" / "event_choice.json";
  std::filesystem::create_directories(choice.parent_path());
  EventStore store(shipped, choice);
  // No file at all: no events.
  EXPECT_EQ(store.read_events(), Json({{"current_event", nullptr}, {"events", Json::array()}}));
  test::write_text(shipped, R"({"current_event":"a","events":[{"id":"a"},{"id":"b"}]})");
  const Json doc = store.read_events();
  EXPECT_EQ(store.current_event(doc), "a");
  store.set_current_event("b");
  EXPECT_EQ(store.current_event(doc), "b");
  store.set_current_event(nullptr);
  EXPECT_EQ(store.current_event(doc), nullptr);
  for (const char* damaged : {"{", "[]", R"({"current_event":5})", ""}) {
    test::write_text(choice, damaged);
    EXPECT_EQ(store.current_event(doc), "a") << damaged;
  }
  test::write_text(shipped, "{ broken");
  EXPECT_THROW((void)store.read_events(), EventStoreError);
}

}  // namespace
}  // namespace tarvolo
