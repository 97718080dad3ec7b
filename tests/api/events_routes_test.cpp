// The events endpoints over real HTTP: a fixture events file named by the
// development-run setting, the user's choice in the user data directory, and
// the fake adb as the phone for spot teleports and walks.

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "api/api_fixture.h"
#include "fakes/fake_adb.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using test::FakeAdbRule;
using namespace std::chrono_literals;

// Exercises the events endpoints with an events file written into a temporary directory that
// TARVOLO_DEV_EVENTS_FILE points at, and with the user's choice kept in the user data directory.
// FakeAdb answers for a single USB Pixel through the PHONE rules. SetUp builds four events around
// the current time: one running, one later, one past and one with unparseable dates. The running
// event uses an offset from safe_offset_hours so that its local clock is away from midnight. Tests
// compare the current and list answers and check that switching leaves the shipped file unchanged.
// They also count set-test-provider-location writes to see when a spot teleport or warm-up reached
// the phone.
const std::vector<FakeAdbRule> PHONE = {
    {"devices -l", 0,
     "List of devices attached\n0A1B2C3D       device usb:1-1 product:panther model:Pixel_7\n"},
    {"devices", 0, "List of devices attached\n0A1B2C3D\tdevice\n"},
    {"-s 0A1B2C3D shell getprop ro.product.model", 0, "Pixel 7\n"},
    {"-s 0A1B2C3D shell getprop ro.product.brand", 0, "google\n"},
    {"-s 0A1B2C3D shell getprop ro.build.version.release", 0, "14\n"},
    {"-s * shell appops get --uid 2000 android:mock_location", 0,
     "Uid mode: MOCK_LOCATION: ignore"},
    {"-s * shell appops get com.android.shell android:mock_location", 0,
     "MOCK_LOCATION: allow; time=+1m"},
    {"-s * shell appops set *", 0},
    {"-s * shell cmd location providers *", 0},
    {"-s * shell svc wifi *", 0},
    {"*", 1, "", "error: unexpected command"},
};

// Formats t in UTC to whole seconds as YYYY-MM-DDTHH:MM:SSZ. gmtime_r is the POSIX reentrant form
// of gmtime.
std::string iso_utc(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A whole-hour offset whose clock is now well away from midnight, so the
// running event may be operated during the test.
int safe_offset_hours() {
  const std::time_t s = std::time(nullptr);
  // minute is the UTC minute of the day. Example: at 23:30 UTC minute is 1410, and h = 0 gives
  // 1410, over 1380. h = 6 then gives (1410 + 360) % 1440 = 330, which is 05:30, inside 01:00 to
  // 23:00, so 6 is returned.
  const int minute = static_cast<int>((s / 60) % 1440);
  for (int h : {0, 6, -6, 12, -12}) {
    // Adding 1440 before the last modulo keeps the result non-negative when h is negative.
    const int there = ((minute + 60 * h) % 1440 + 1440) % 1440;
    if (there >= 60 && there <= 1380) return h;
  }
  return 0;
}

class EventsRoutesTest : public test::ApiFixture {
 protected:
  void SetUp() override {
    adb_.set_scenario(PHONE);
    const auto now = std::chrono::system_clock::now();
    const auto day = std::chrono::hours(24);
    offset_ = safe_offset_hours();
    // running spans yesterday to tomorrow in offset_. later starts tomorrow, past ended one second
    // ago, and broken has unparseable dates and offset 15. Only running has spots.
    shipped_ =
        Json{{"current_event", "running"},
             {"events",
              {{{"id", "running"},
                {"name", "燈會"},
                {"region", "台北"},
                {"start_date", iso_utc(now - day)},
                {"end_date", iso_utc(now + day)},
                {"timezone_offset", offset_},
                {"timezone_label", "當地"},
                {"spots", {{{"lat", 25.03}, {"lng", 121.56}}, {{"lat", 25.04}, {"lng", 121.57}}}}},
               {{"id", "later"},
                {"name", "祭典"},
                {"region", "京都"},
                {"start_date", iso_utc(now + day)},
                {"end_date", iso_utc(now + 2 * day)},
                {"timezone_offset", 9}},
               {{"id", "past"},
                {"name", "市集"},
                {"region", "首爾"},
                {"start_date", iso_utc(now - 2 * day)},
                {"end_date", iso_utc(now - 1s)},
                {"timezone_offset", 9}},
               {{"id", "broken"},
                {"name", "壞資料"},
                {"region", "?"},
                {"start_date", "someday"},
                {"end_date", "later"},
                {"timezone_offset", 15}}}},
             {"last_updated", "2026-12-01T00:00:00+08:00"}};
    // The file is written before the base SetUp. The same dump is kept in shipped_text_ so that
    // later tests can compare the file byte for byte.
    test::write_text(events_file(), shipped_.dump(2));
    shipped_text_ = shipped_.dump(2);
    test::ApiFixture::SetUp();
  }
  std::filesystem::path events_file() const { return files_.path() / "events.json"; }
  // Counts every argument exactly equal to set-test-provider-location across all recorded adb
  // calls, so each location write counts once.
  std::size_t location_writes() {
    std::size_t n = 0;
    for (auto& c : adb_.calls())
      for (auto& a : c)
        if (a == "set-test-provider-location") ++n;
    return n;
  }
  // user_tz is offset_, the running event's own offset, so the timezone guard can pass for
  // running. The other ids are refused for their own reasons.
  Json spot(const std::string& event_id, bool warmup) {
    return Json{{"lat", 25.03},     {"lng", 121.56},        {"name", "主燈"},
                {"warmup", warmup}, {"event_id", event_id}, {"user_tz", offset_}};
  }

  test::TempDir files_;
  // files_ is declared before events_env_, so the directory exists when the setting's path is
  // built from it.
  test::ScopedEnv events_env_{"TARVOLO_DEV_EVENTS_FILE", (files_.path() / "events.json").string()};
  test::FakeAdb adb_;
  Json shipped_;
  std::string shipped_text_;
  int offset_ = 0;
};

TEST_F(EventsRoutesTest, CurrentAndListShowTheFile) {
  auto [status, current] = call("GET", "/api/events/current?user_tz=" + std::to_string(offset_));
  ASSERT_EQ(status, 200);
  // This answer has no success key. The past event is left out, leaving running, later and broken
  // in that order, so index 2 is broken with status unknown.
  EXPECT_FALSE(current.contains("success"));
  EXPECT_EQ(current["active"], true);
  ASSERT_EQ(current["events"].size(), 3u);  // the ended one is left out
  EXPECT_EQ(current["event"]["id"], "running");
  EXPECT_EQ(current["event"]["status"], "active");
  EXPECT_EQ(current["event"]["can_operate"], true) << current["event"].dump();
  EXPECT_EQ(current["event"]["timezone_lock_reason"], "");
  // The 01:00 to 23:00 window chosen by safe_offset_hours keeps the running event's local clock
  // before this 23:30 cutoff.
  EXPECT_EQ(current["event"]["operation_cutoff_local"], "23:30");
  EXPECT_TRUE(current["event"].contains("event_local_time"));
  EXPECT_EQ(current["event"]["spots"].size(), 2u);
  EXPECT_EQ(current["events"][1]["timezone_lock_reason"], "活動尚未開始");
  EXPECT_EQ(current["events"][2]["status"], "unknown");
  EXPECT_EQ(current["events"][2]["timezone_lock_reason"], "活動所在地時區資料格式錯誤");
  EXPECT_FALSE(current["events"][2].contains("event_local_date"));
  EXPECT_EQ(current["last_updated"], "2026-12-01T00:00:00+08:00");

  // The list keeps all four events in file order, including past at index 2.
  auto [list_status, list] = call("GET", "/api/events/list");
  ASSERT_EQ(list_status, 200);
  EXPECT_EQ(list["current"], "running");
  ASSERT_EQ(list["events"].size(), 4u);
  EXPECT_EQ(list["events"][0]["spots_count"], 2);
  EXPECT_EQ(list["events"][0]["is_current"], true);
  EXPECT_EQ(list["events"][2]["id"], "past");
}

TEST_F(EventsRoutesTest, SwitchKeepsTheChoiceOutOfTheShippedFile) {
  auto [status, ok] = call("POST", "/api/events/switch", {{"event_id", "later"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ok, Json({{"success", true}}));
  EXPECT_EQ(call("GET", "/api/events/list").second["current"], "later");
  EXPECT_EQ(call("GET", "/api/events/current").second["event"]["id"], "later");
  // The shipped file must still equal its original text; the choice lives only in
  // event_choice.json.
  EXPECT_EQ(test::read_text(events_file()), shipped_text_);
  EXPECT_EQ(Json::parse(test::read_text(user_dir() / "event_choice.json")),
            Json({{"current_event", "later"}}));

  // An unknown id answers 200 with an error and leaves the earlier choice in place.
  auto [missing_status, missing] = call("POST", "/api/events/switch", {{"event_id", "nope"}});
  EXPECT_EQ(missing_status, 200);
  EXPECT_EQ(missing, Json({{"success", false}, {"error", "找不到指定活動"}}));
  EXPECT_EQ(call("GET", "/api/events/list").second["current"], "later");
  // Malformed JSON is the only switch request here that gets 400.
  EXPECT_EQ(request("POST", "/api/events/switch", "{not json")->status, 400);

  // Null clears the choice: the first listed event is shown.
  ASSERT_EQ(call("POST", "/api/events/switch", {{"event_id", nullptr}}).second["success"], true);
  EXPECT_EQ(call("GET", "/api/events/list").second["current"], nullptr);
  EXPECT_EQ(call("GET", "/api/events/current").second["event"]["id"], "running");

  // A damaged choice falls back to the shipped current event.
  test::write_text(user_dir() / "event_choice.json", "{\"current_event\": ");
  EXPECT_EQ(call("GET", "/api/events/list").second["current"], "running");
}

TEST_F(EventsRoutesTest, SpotOperationsFollowTheGuard) {
  const struct {
    const char* id;
    const char* error;
  } locked[] = {{"later", "活動尚未開始"},
                {"past", "活動已結束"},
                {"broken", "活動所在地時區資料格式錯誤"},
                {"ghost", "找不到指定活動"}};
  // Each locked id is tried on both spot endpoints. Every refusal must be a 403 with code
  // event_timezone_locked and that event's own reason; ghost is not in the file at all.
  for (const auto& l : locked) {
    for (const char* path : {"/api/events/teleport-spot", "/api/events/walk-route"}) {
      Json body = spot(l.id, false);
      body["spots"] = shipped_["events"][0]["spots"];
      auto [status, answer] = call("POST", path, body);
      EXPECT_EQ(status, 403) << path << " " << l.id;
      EXPECT_EQ(answer,
                Json({{"success", false}, {"error", l.error}, {"code", "event_timezone_locked"}}));
    }
  }
  // A null lng counts as a missing coordinate.
  EXPECT_EQ(
      call("POST", "/api/events/teleport-spot", {{"lat", 1}, {"lng", nullptr}}).second["error"],
      "缺少座標");
  // running passes the guard, but no device is connected yet, so the answer is 200 with the
  // offline error.
  auto [offline_status, offline] =
      call("POST", "/api/events/teleport-spot", spot("running", false));
  EXPECT_EQ(offline_status, 200);
  EXPECT_EQ(offline["error"], "裝置已離線，請重新連接");
  // A route with one spot and no event_id is refused for its length.
  auto [few_status, few] =
      call("POST", "/api/events/walk-route", {{"spots", {{{"lat", 1}, {"lng", 2}}}}});
  EXPECT_EQ(few_status, 200);
  EXPECT_EQ(few, Json({{"success", false}, {"error", "路線需要至少 2 個點"}}));
  // None of the refused calls wrote a location.
  EXPECT_EQ(location_writes(), 0u);
}

TEST_F(EventsRoutesTest, SpotTeleportWarmsTheGpsUpOnlyWhenAsked) {
  ASSERT_EQ(call("POST", "/api/devices/connect", {{"udid", "0A1B2C3D"}}).second["success"], true);
  auto [status, moved] = call("POST", "/api/events/teleport-spot", spot("running", false));
  ASSERT_EQ(status, 200) << moved.dump();
  EXPECT_EQ(moved["success"], true);
  EXPECT_EQ(moved["location"]["label"], "主燈");
  // The 200 ms pause gives any extra write time to appear. Without warm-up the count must stay at
  // one.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(location_writes(), 1u);

  ASSERT_EQ(call("POST", "/api/events/teleport-spot", spot("running", true)).second["success"],
            true);
  // The first warm-up repeat follows at once.
  for (int i = 0; i < 100 && location_writes() < 3; ++i) std::this_thread::sleep_for(20ms);
  // Three writes in all means that at least two came from the warm-up request.
  EXPECT_GE(location_writes(), 3u);

  // No event named: no check at all.
  auto [walk_status, walk] = call("POST", "/api/events/walk-route",
                                  {{"spots", shipped_["events"][0]["spots"]}, {"speed", 5}});
  EXPECT_EQ(walk_status, 200);
  // The answer reports the number of stops, 2.
  EXPECT_EQ(walk, Json({{"success", true}, {"message", "開始散步路線（2 站）"}}));
  // Stops the walk started above before the test ends.
  call("POST", "/api/walk/stop");
}

}  // namespace
}  // namespace tarvolo
