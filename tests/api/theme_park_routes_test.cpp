// Theme-park endpoints and the park dice over real HTTP, on a catalog of their
// own, with the fake adb as an Android phone and a fixed clock.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cmath>
#include <memory>
#include <random>
#include <thread>

#include "api/local_guard.h"
#include "api/routes_theme_parks.h"
#include "common/geo.h"
#include "fakes/fake_adb.h"
#include "fakes/fake_device_services.h"
#include "fakes/fake_location_services.h"
#include "fakes/park_grid.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using test::METRES_PER_DEG;
// Passed to configure_server and sent back in the local API cookie on every request; the requests
// without it are never made here.
const std::string TOKEN = "theme-park-test-token";

// 2026-12-15 15:30 UTC: +8 is 23:30 of the 15th, +9 is 00:30 of the 16th.
const auto NOW =
    std::chrono::system_clock::time_point(std::chrono::seconds(1797292800LL)) + 15h + 30min;

Json grid_network(int rows, int cols, double lat0, double lng0) {
  return test::park_grid_network(rows, cols, lat0, lng0, 40.0);
}

// Four parks cover the cases the routes tell apart. tokyo is at +9 and has boundary, walk_route
// and rating fields. taipei is at +8 with a valid network. hk's network has an extra edge from
// node 4 to itself. orlando is at -5, unverified and without a network.
Json catalog() {
  Json bad = grid_network(5, 4, 22.3, 114.0);
  // The edge from node 4 back to node 4 is what makes the walk route refuse hk for an invalid
  // link.
  bad["edges"].push_back({4, 4});
  return {
      {"categories", {{"asia", {{"label", "亞洲"}}}, {"usa", {{"label", "美國"}}}}},
      {"parks", Json::array({
                    {{"id", "tokyo"},
                     {"name", "東京樂園"},
                     {"category", "asia"},
                     {"lat", 35.6329},
                     {"lng", 139.8804},
                     {"tz", 9},
                     {"verifiedBoundary", true},
                     {"walk_network", grid_network(8, 8, 35.63, 139.88)},
                     {"boundary", Json::array({1, 2})},
                     {"walk_route", Json::array()},
                     {"rating", 5}},
                    {{"id", "taipei"},
                     {"name", "台北樂園"},
                     {"category", "asia"},
                     {"lat", 25.08},
                     {"lng", 121.52},
                     {"tz", 8},
                     {"verifiedBoundary", true},
                     {"walk_network", grid_network(6, 6, 25.08, 121.52)}},
                    {{"id", "hk"},
                     {"name", "香港樂園"},
                     {"category", "asia"},
                     {"lat", 22.3},
                     {"lng", 114.0},
                     {"tz", 8},
                     {"verifiedBoundary", true},
                     {"walk_network", bad}},
                    {{"id", "orlando"},
                     {"name", "奧蘭多樂園"},
                     {"category", "usa"},
                     {"lat", 28.4},
                     {"lng", -81.6},
                     {"tz", -5},
                     {"verifiedBoundary", false}},
                })},
  };
}

class ThemeParkRoutesTest : public ::testing::Test {
 protected:
  // The fake adb plays the emulator scenario, and the catalog is written before start so the
  // routes read it from the first request.
  void SetUp() override {
    adb_.set_scenario(test::emulator_scenario());
    test::write_text(catalog_file(), catalog().dump());
    start(10ms);
  }
  void TearDown() override { stop(); }

  // Builds the simulator with short walk timings, then the server, the token-guarded router and
  // the theme-park routes with a fixed clock. It binds any free loopback port, listens on a
  // thread, and spins until the server runs, so no call races the startup. Tests may call it again
  // after stop with a different warm-up interval.
  void start(std::chrono::duration<double> warmup) {
    SimulatorDeps deps;
    deps.device_services = std::make_shared<test::FakeDeviceServices>();
    deps.location_services = std::make_shared<test::FakeLocationServices>();
    deps.walk_step_android = 50ms;
    deps.walk_min_wait = 1ms;
    deps.walk_pause_poll = 5ms;
    deps.walk_join = 3s;
    deps.gps_warmup_interval = warmup;
    sim_ = std::make_unique<LocationSimulator>(deps);
    server_ = std::make_unique<httplib::Server>();
    router_ = std::make_unique<api::Router>(*server_);
    api::configure_server(*server_, *router_, TOKEN);
    api::ThemeParkDeps parks;
    parks.catalog = catalog_file();
    parks.now = [] { return NOW; };
    // Always picks index 0, so the dice choose the first remaining candidate in catalog order.
    parks.dice_pick = [](std::size_t) { return std::size_t{0}; };
    // A seeded loop: on the small test grid some random anchors lie so close
    // together that the loop is refused as too short.
    parks.loop_pick = [engine = std::make_shared<std::mt19937_64>(11)](std::size_t count) {
      return std::uniform_int_distribution<std::size_t>(0, count - 1)(*engine);
    };
    api::register_theme_park_routes(*router_, *sim_, favorites_, parks);
    api::register_theme_park_dice_routes(*router_, parks);
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }

  // Returns early once stopped, so TearDown after an explicit stop is harmless. The server thread
  // is joined before the router and simulator are destroyed, so no handler can still be using
  // them.
  void stop() {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
    router_.reset();
    sim_.reset();
  }

  [[nodiscard]] std::filesystem::path catalog_file() const {
    return data_.path() / "theme_parks.json";
  }

  // GET sends no body; POST sends the dumped JSON, or an empty body when it is null. Without an
  // answer it records a failure and returns status 0; a body that is not JSON fails the
  // expectation but still returns.
  std::pair<int, Json> call(const std::string& method, const std::string& path,
                            const Json& body = nullptr) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(30));
    httplib::Headers headers{{"Cookie", std::string(api::LOCAL_API_COOKIE) + "=" + TOKEN}};
    auto res = method == "GET"
                   ? c.Get(path, headers)
                   : c.Post(path, headers, body.is_null() ? "" : body.dump(), "application/json");
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {0, Json()};
    }
    Json parsed = Json::parse(res->body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << path << ": " << res->body;
    return {res->status, parsed};
  }

  void connect() { ASSERT_TRUE(sim_->connect_device("EMU1")); }

  std::vector<std::pair<double, double>> written() const { return adb_.written_locations(); }

  // Waits until no position has been written for `quiet`.
  std::vector<std::pair<double, double>> settled(std::chrono::milliseconds quiet = 300ms) {
    // Each round waits quiet and compares the write count. With the default 300 ms, two equal
    // counts in a row end the wait, and after 100 rounds (30 s) it gives up.
    auto last = written();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(quiet);
      auto now = written();
      if (now.size() == last.size()) return now;
      last = std::move(now);
    }
    ADD_FAILURE() << "writes never settled";
    return last;
  }

  test::TempDir data_;
  // Declared after data_, so the directory exists first. The movement log and favorites land under
  // data_/tarvolo.
  test::ScopedEnv data_env_{"XDG_DATA_HOME", data_.path().string()};
  test::FakeAdb adb_;
  FavoritesManager favorites_{data_.path() / "tarvolo"};
  std::unique_ptr<LocationSimulator> sim_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<api::Router> router_;
  std::thread thread_;
  int port_ = 0;
};

// total counts all four parks. The list drops the network, boundary and walk_route fields and adds
// has_walk_route, true for tokyo and false for orlando, which has no network. An unknown category
// still returns the categories. A missing file gives an empty success, and truncated JSON gives
// 500.
TEST_F(ThemeParkRoutesTest, ListHidesTheNetworksAndFiltersByCategory) {
  auto [status, body] = call("GET", "/api/theme-parks");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["categories"], catalog()["categories"]);
  EXPECT_EQ(body["total"], 4);
  const Json& tokyo = body["parks"][0];
  EXPECT_FALSE(tokyo.contains("walk_network") || tokyo.contains("boundary") ||
               tokyo.contains("walk_route"));
  EXPECT_EQ(tokyo["rating"], 5);
  EXPECT_EQ(tokyo["has_walk_route"], true);
  EXPECT_EQ(body["parks"][3]["has_walk_route"], false);

  auto [s2, usa] = call("GET", "/api/theme-parks?category=usa");
  EXPECT_EQ(usa["total"], 1);
  EXPECT_EQ(usa["parks"][0]["id"], "orlando");
  auto [s3, none] = call("GET", "/api/theme-parks?category=mars");
  EXPECT_EQ(none, Json({{"success", true},
                        {"categories", catalog()["categories"]},
                        {"parks", Json::array()},
                        {"total", 0}}));

  std::filesystem::remove(catalog_file());
  EXPECT_EQ(call("GET", "/api/theme-parks").second, Json({{"success", true},
                                                          {"categories", Json::object()},
                                                          {"parks", Json::array()},
                                                          {"total", 0}}));
  // A broken file gets the server's own internal error.
  test::write_text(catalog_file(), "{\"parks\": [");
  // A plain client is used here because call() expects a JSON body, and this 500 body is not
  // checked.
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Get("/api/theme-parks",
                        {{"Cookie", std::string(api::LOCAL_API_COOKIE) + "=" + TOKEN}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
}

// Missing or null coordinates are refused first. The date check refuses tokyo, and the other cases
// pass it and fail only because no device is connected, still with status 200 and success false.
TEST_F(ThemeParkRoutesTest, TeleportRefusals) {
  struct Case {
    Json body;
    std::string error;
  } cases[] = {
      {{{"id", "tokyo"}, {"lat", 35.6}}, "缺少座標"},
      {{{"id", "tokyo"}, {"lat", nullptr}, {"lng", 139.8}}, "缺少座標"},
      // Tokyo is already on the 16th while the user at +8 is still on the 15th.
      {{{"id", "tokyo"}, {"lat", 35.6}, {"lng", 139.8}, {"user_tz", 8}},
       "該遊樂園目前與你的日期不同，無法前往"},
      // Taipei at +8 agrees with a user at 8.9, checked as +8 (as +9 it would not).
      {{{"id", "taipei"}, {"lat", 25.0}, {"lng", 121.5}, {"user_tz", 8.9}},
       "裝置已離線，請重新連接"},
      // An unknown park and an unreadable offset skip the check.
      {{{"id", "nowhere"}, {"lat", 35.6}, {"lng", 139.8}, {"user_tz", 8}},
       "裝置已離線，請重新連接"},
      {{{"id", "tokyo"}, {"lat", 35.6}, {"lng", 139.8}, {"user_tz", "soon"}},
       "裝置已離線，請重新連接"},
  };
  for (const auto& c : cases) {
    auto [status, body] = call("POST", "/api/theme-parks/teleport", c.body);
    EXPECT_EQ(status, 200) << c.body.dump();
    EXPECT_EQ(body["success"], false) << c.body.dump();
    EXPECT_EQ(body["error"], c.error) << c.body.dump();
  }
  // A latitude of 95 lies outside ±90 and is rejected with 400 instead of a 200 refusal; none of
  // the requests writes a position.
  EXPECT_EQ(call("POST", "/api/theme-parks/teleport", {{"lat", 95}, {"lng", 0}}).first, 400);
  EXPECT_TRUE(written().empty());
}

// With a device connected, seven writes arrive. Writes 1 to 5 stay within about 3e-6 degrees of
// the target and differ from one another. The last write is the exact target, and the park name
// reaches the movement log.
TEST_F(ThemeParkRoutesTest, TeleportWarmsTheGpsUpAndEndsOnTheTarget) {
  connect();
  auto [status, body] = call(
      "POST", "/api/theme-parks/teleport",
      {{"id", "taipei"}, {"lat", 25.08}, {"lng", 121.52}, {"name", "台北樂園"}, {"user_tz", 8}});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["location"]["label"], "台北樂園");
  const auto writes = settled();
  ASSERT_EQ(writes.size(), 7u);  // the teleport, five repeats, the exact target
  for (std::size_t i = 1; i < 6; ++i) {
    // The bound sits just above 3e-6 degrees so floating-point rounding of the jitter does not
    // fail the check.
    EXPECT_LE(std::fabs(writes[i].first - 25.08), 3.0001e-6);
    EXPECT_LE(std::fabs(writes[i].second - 121.52), 3.0001e-6);
  }
  EXPECT_NE(writes[1], writes[2]);
  EXPECT_EQ(writes.back(), std::make_pair(25.08, 121.52));
  const std::string log = test::read_text(data_.path() / "tarvolo" / "movement_log.json");
  EXPECT_NE(log.find("台北樂園"), std::string::npos);
}

// A direct teleport to (24, 120) sent during the warm-up does not cancel it: the warm-up keeps
// writing and ends on the park target. The second half restarts with a one-hour interval, so stop
// returning in under 5 s shows that the waiting warm-up is interrupted and joined.
TEST_F(ThemeParkRoutesTest, WarmUpOutlivesALaterTeleportAndIsJoinedAtShutDown) {
  connect();
  ASSERT_EQ(call("POST", "/api/theme-parks/teleport", {{"lat", 25.08}, {"lng", 121.52}})
                .second["success"],
            true);
  ASSERT_TRUE(sim_->teleport(24.0, 120.0, "別處"));
  const auto writes = settled();
  EXPECT_EQ(writes.back(), std::make_pair(25.08, 121.52));

  // A warm-up waiting a whole hour between writes ends at once with its owner.
  stop();
  start(1h);
  connect();
  ASSERT_EQ(call("POST", "/api/theme-parks/teleport", {{"lat", 25.08}, {"lng", 121.52}})
                .second["success"],
            true);
  const auto before = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

// Statuses vary by cause: 400 for a missing or empty id or a non-numeric speed, 404 for an unknown
// park, 422 for unverified orlando and hk's bad network, and 200 with an error for the date
// mismatch and the offline device.
TEST_F(ThemeParkRoutesTest, WalkRefusals) {
  struct Case {
    Json body;
    int status;
    std::string error;
  } cases[] = {
      {Json::object(), 400, "請指定遊樂園"},
      {{{"park_id", ""}}, 400, "請指定遊樂園"},
      {{{"park_id", "atlantis"}}, 404, "找不到指定遊樂園"},
      {{{"park_id", "tokyo"}, {"user_tz", 8}}, 200, "該遊樂園目前與你的日期不同，無法散步"},
      {{{"park_id", "orlando"}}, 422, "此遊樂園尚未通過園區邊界與步行路網驗證"},
      {{{"park_id", "hk"}}, 422, "遊樂園步行路網含無效連線"},
      {{{"park_id", "taipei"}, {"user_tz", 8}}, 200, "裝置已離線，請重新連接"},
      {{{"park_id", "taipei"}, {"speed", "fast"}}, 400, "速度必須是有效數值。"},
  };
  for (const auto& c : cases) {
    auto [status, body] = call("POST", "/api/theme-parks/walk", c.body);
    EXPECT_EQ(status, c.status) << c.body.dump();
    EXPECT_EQ(body["success"], false) << c.body.dump();
    EXPECT_EQ(body["error"], c.error) << c.body.dump();
  }
  // A malformed JSON body is sent raw, bypassing call's JSON dump, and gets 400.
  httplib::Client client("127.0.0.1", port_);
  auto res = client.Post("/api/theme-parks/walk",
                         {{"Cookie", std::string(api::LOCAL_API_COOKIE) + "=" + TOKEN}}, "{bad",
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

// Restarts with a 50 ms warm-up, teleports, then walks taipei at speed 20. The returned loop is
// closed, with the first point equal to the last, holds at least ten points, and stays within
// 0.0012 degrees of 25.0808, 121.5209.
TEST_F(ThemeParkRoutesTest, WalkFollowsAFreshLoopAndSurvivesTheWarmUp) {
  stop();
  start(50ms);
  connect();
  ASSERT_EQ(
      call("POST", "/api/theme-parks/teleport", {{"id", "taipei"}, {"lat", 25.08}, {"lng", 121.52}})
          .first,
      200);
  auto [status, body] =
      call("POST", "/api/theme-parks/walk", {{"park_id", "taipei"}, {"speed", 20}, {"user_tz", 8}});
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["name"], "台北樂園");
  const Json& points = body["points"];
  ASSERT_GE(points.size(), 10u);
  EXPECT_EQ(body["point_count"], points.size());
  EXPECT_EQ(points.front(), points.back());
  for (const auto& p : points) {
    EXPECT_NEAR(p["lat"].get<double>(), 25.0808, 0.0012);
    EXPECT_NEAR(p["lng"].get<double>(), 121.5209, 0.0012);
  }
  // The warm-up (five writes 50 ms apart) leaves the walk running.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(sim_->is_walk_active());
  EXPECT_EQ(sim_->get_walk_status().speed, 20.0);
  // Ends the walk before teardown.
  sim_->stop_walk();
}

// At 15:30 UTC, +8 is 23:30 on the 15th, orlando at -5 is 10:30 on the 15th, and tokyo at +9 is
// 00:30 on the 16th. With dice_pick returning 0, taipei is chosen first, and any absent fields
// come back as empty strings.
TEST_F(ThemeParkRoutesTest, DiceKeepsToTheUsersDateAndAwayFromThem) {
  // tz 8.9 counts as +8: Taipei, Hong Kong and Orlando (10:30) share the date, Tokyo does not.
  auto [status, body] = call("GET", "/api/dice/themepark?tz=8.9");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["fallback"], false);
  EXPECT_EQ(body["sameday_count"], 3);
  EXPECT_EQ(body["park"], Json({{"id", "taipei"},
                                {"name", "台北樂園"},
                                {"lat", 25.08},
                                {"lng", 121.52},
                                {"name_en", ""},
                                {"category", "asia"},
                                {"country", ""},
                                {"flag", ""},
                                {"tz", 8},
                                {"description", ""}}));
  // Standing in Taipei, the parks more than 30 km away remain.
  auto [s2, away] = call("GET", "/api/dice/themepark?tz=8&lat=25.1&lng=121.5");
  // Removing taipei, which lies within 30 km, leaves hk as the first candidate, and the count
  // drops to 2.
  EXPECT_EQ(away["park"]["id"], "hk");
  EXPECT_EQ(away["sameday_count"], 2);
  // Every candidate within 30 km: all are kept.
  auto [s3, near] = call("GET", "/api/dice/themepark?tz=9&category=asia&lat=35.63&lng=139.88");
  EXPECT_EQ(near["park"]["id"], "tokyo");
  EXPECT_EQ(near["sameday_count"], 1);
  EXPECT_EQ(near["fallback"], false);
  // No offset, or no park on the user's date: every park of the category, as a fallback.
  auto [s4, any] = call("GET", "/api/dice/themepark?category=%20usa%20");
  EXPECT_EQ(any["fallback"], true);
  EXPECT_EQ(any["park"]["id"], "orlando");
  auto [s5, night] = call("GET", "/api/dice/themepark?tz=-11&category=asia");
  EXPECT_EQ(night["fallback"], true);
  EXPECT_EQ(night["sameday_count"], 3);
  // An unknown category answers 404, and an empty park list answers 500 with its own message.
  EXPECT_EQ(call("GET", "/api/dice/themepark?category=mars").first, 404);

  test::write_text(catalog_file(), R"({"parks": []})");
  auto [s6, empty] = call("GET", "/api/dice/themepark?tz=8");
  EXPECT_EQ(s6, 500);
  EXPECT_EQ(empty, Json({{"success", false}, {"error", "沒有樂園資料"}}));
}

}  // namespace
}  // namespace tarvolo
