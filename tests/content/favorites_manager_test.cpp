#include "content/favorites_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "api/api_fixture.h"
#include "common/geo.h"
#include "common/time_format.h"

namespace tarvolo {
namespace {

using Json = FavoritesManager::Json;
using namespace std::chrono_literals;

class FavoritesStoreTest : public test::ApiFixture {};

TEST_F(FavoritesStoreTest, EmptyStartAndFileForms) {
  auto [status, favorites] = call("GET", "/api/favorites");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(favorites, Json({{"success", true}, {"favorites", Json::array()}}));
  EXPECT_FALSE(std::filesystem::exists(user_dir() / "favorites.json"));

  auto [hs, history] = call("GET", "/api/history");
  EXPECT_EQ(history["history"], Json::array());
  EXPECT_EQ(test::read_text(user_dir() / "history.json"), "{\n  \"history\": []\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((user_dir() / "history.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto exported = request("GET", "/api/favorites/export");
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->body, "[]");
  EXPECT_EQ(exported->get_header_value("Content-Disposition"),
            "attachment; filename=tarvolo_favorites.json");
}

TEST_F(FavoritesStoreTest, AddRemoveExportAndMovementLog) {
  EXPECT_EQ(call("POST", "/api/favorites",
                 {{"lat", "25.033"}, {"lng", 121.5654}, {"label", "  台北 101  "}})
                .second,
            Json({{"success", true}}));
  EXPECT_EQ(
      call("POST", "/api/favorites", {{"lat", 35.0}, {"lng", 139.0}, {"label", nullptr}}).first,
      200);
  auto [bad_status, bad] = call("POST", "/api/favorites", {{"lat", 95}, {"lng", 0}});
  EXPECT_EQ(bad_status, 400);
  EXPECT_EQ(bad["error"], "座標超出有效範圍。");

  const Json favorites = call("GET", "/api/favorites").second["favorites"];
  ASSERT_EQ(favorites.size(), 2u);
  EXPECT_EQ(favorites[0]["label"], "台北 101");
  EXPECT_EQ(favorites[1]["label"], "");
  EXPECT_DOUBLE_EQ(favorites[0]["lat"].get<double>(), 25.033);

  auto exported = request("GET", "/api/favorites/export");
  ASSERT_TRUE(exported);
  EXPECT_NE(exported->body.find("\"label\": \"台北 101\""), std::string::npos);
  EXPECT_EQ(exported->body.find("\"added_at\""), 10u);  // file order kept: added_at first

  EXPECT_EQ(call("DELETE", "/api/favorites/2").second,
            Json({{"success", false}, {"error", "收藏索引無效"}}));
  EXPECT_EQ(call("DELETE", "/api/favorites/99999999999999999999999").second["error"],
            "收藏索引無效");
  EXPECT_EQ(request("DELETE", "/api/favorites/-1")->status, 404);
  EXPECT_EQ(call("DELETE", "/api/favorites/0").second, Json({{"success", true}}));
  EXPECT_EQ(call("GET", "/api/favorites").second["favorites"][0]["lat"], 35.0);

  const Json log = call("GET", "/api/movement/log").second;
  EXPECT_EQ(log["total_available"], 2);  // the refused coordinates were never logged
  EXPECT_EQ(log["entry_count"], 2);
  EXPECT_EQ(log["limit"], 100);
  EXPECT_NEAR(log["total_distance_m"].get<double>(), haversine_m(25.033, 121.5654, 35.0, 139.0),
              1e-6);
  EXPECT_EQ(call("DELETE", "/api/movement/clear").second, Json({{"success", true}}));
  EXPECT_EQ(call("GET", "/api/movement/log").second["total_distance_m"], 0.0);
}

TEST_F(FavoritesStoreTest, FullFavoritesStillLogMovement) {
  for (int i = 0; i < FavoritesManager::MAX_FAVORITES; ++i)
    ASSERT_EQ(favorites().add_favorite(1, i, "f"), std::nullopt);
  auto [status, full] = call("POST", "/api/favorites", {{"lat", 2}, {"lng", 3}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(full, Json({{"success", false}, {"error", "已達最多 50 個收藏"}}));
  EXPECT_EQ(favorites().get_movement_log().size(), 1u);
  EXPECT_EQ(call("DELETE", "/api/favorites/50").second["error"], "收藏索引無效");
}

TEST_F(FavoritesStoreTest, CapsDropOldestAndLogShowsNewest100) {
  std::filesystem::create_directories(user_dir());
  Json history = Json::array();
  for (int i = 0; i < FavoritesManager::MAX_HISTORY; ++i)
    history.push_back({{"label", std::to_string(i)},
                       {"lat", 0},
                       {"lng", i * 0.001},
                       {"timestamp", local_iso_now()}});
  test::write_text(user_dir() / "history.json", Json{{"history", history}}.dump());
  favorites().add_to_history(1, 1, "new");
  const Json kept = favorites().get_history();
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept[0]["label"], "1");
  EXPECT_EQ(kept[199]["label"], "new");

  Json log = Json::array();
  for (int i = 0; i < 150; ++i)
    log.push_back(
        {{"label", ""}, {"lat", 0.0}, {"lng", i * 0.001}, {"timestamp", local_iso_now()}});
  test::write_text(user_dir() / "movement_log.json", Json{{"log", log}}.dump());
  const Json shown = call("GET", "/api/movement/log").second;
  EXPECT_EQ(shown["total_available"], 150);
  EXPECT_EQ(shown["entry_count"], 100);
  EXPECT_EQ(shown["log"][0]["lng"], 50 * 0.001);
  EXPECT_NEAR(shown["total_distance_m"].get<double>(), haversine_m(0, 0, 0, 0.099), 1e-3);
}

TEST(FavoritesPrune, RetentionAndMalformedEntries) {
  using namespace std::chrono;
  const SystemTime now = system_clock::now();
  const Json entries = Json::array({
      {{"label", "old"}, {"timestamp", local_iso(now - 24h)}},
      {{"label", "recent"}, {"timestamp", local_iso(now - 23h - 59min)}},
      {{"label", "future"}, {"timestamp", local_iso(now + 2h)}},
      {{"label", "date only"}, {"timestamp", local_iso(now).substr(0, 10)}},
      {{"label", "offset"}, {"timestamp", utc_iso(now)}},
      {{"label", "zulu"}, {"timestamp", local_iso(now).substr(0, 19) + "Z"}},
      {{"label", "not a date"}, {"timestamp", "yesterday"}},
      {{"label", "no stamp"}},
      {{"label", "number"}, {"timestamp", 5}},
      "not an object",
  });
  int malformed = 0;
  const Json kept = FavoritesManager::prune_entries(entries, now, &malformed);
  std::vector<std::string> labels;
  for (const auto& e : kept) labels.push_back(e["label"]);
  // Today's midnight is within 24 h of now.
  EXPECT_EQ(labels, (std::vector<std::string>{"recent", "future", "date only"}));
  EXPECT_EQ(malformed, 6);
}

TEST_F(FavoritesStoreTest, DamagedFilesReadAsEmptyAndAreReplaced) {
  std::filesystem::create_directories(user_dir());
  const std::pair<const char*, const char*> damaged[] = {{"favorites.json", "{not json"},
                                                         {"history.json", "[1, 2, 3]"},
                                                         {"movement_log.json", "\xff\xfe{}"}};
  for (const auto& [file, text] : damaged) test::write_text(user_dir() / file, text);
  EXPECT_EQ(favorites().get_favorites(), Json::array());
  EXPECT_EQ(favorites().get_history(), Json::array());
  EXPECT_EQ(favorites().get_movement_log(), Json::array());
  EXPECT_EQ(favorites().add_favorite(1, 2, "x"), std::nullopt);
  const Json stored = Json::parse(test::read_text(user_dir() / "favorites.json"));
  EXPECT_EQ(stored["favorites"].size(), 1u);
  EXPECT_EQ(Json::parse(test::read_text(user_dir() / "history.json")),
            Json({{"history", Json::array()}}));
}

TEST_F(FavoritesStoreTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) favorites().add_to_history(t, i, "");
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(favorites().get_history().size(), 80u);
  // No temporaries left beside the file.
  for (const auto& name : test::list_dir(user_dir())) EXPECT_NE(name[0], '.') << name;
}

TEST(FavoritesInstances, EachStoreKeepsToItsFolder) {
  test::TempDir a, b;
  FavoritesManager first(a.path() / "nested"), second(b.path());
  EXPECT_EQ(first.add_favorite(1, 2, "one"), std::nullopt);
  first.add_to_history(3, 4, "h");
  EXPECT_EQ(first.remove_favorite(1), "收藏索引無效");
  EXPECT_EQ(first.get_favorites().size(), 1u);
  EXPECT_EQ(second.get_favorites(), Json::array());
  EXPECT_EQ(second.get_history(), Json::array());
  // A second store on the same folder reads what the first wrote.
  FavoritesManager again(a.path() / "nested");
  EXPECT_EQ(again.get_favorites()[0]["label"], "one");
  EXPECT_EQ(again.get_history()[0]["label"], "h");
  EXPECT_TRUE(std::filesystem::exists(a.path() / "nested" / "favorites.json"));
}

TEST(CoordinateLabel, FourDecimals) {
  EXPECT_EQ(coordinate_label(25.033, 121.5654), "25.0330, 121.5654");
  EXPECT_EQ(coordinate_label(-0.00004, 0), "-0.0000, 0.0000");
}

TEST(RequestLabel, TextTrimmedAndCut) {
  using api::request_label;
  EXPECT_EQ(request_label(Json::object()), "");
  EXPECT_EQ(request_label({{"label", nullptr}}), "");
  EXPECT_EQ(request_label({{"label", "\u3000 家 \n"}}), "家");
  EXPECT_EQ(request_label({{"label", 12}}), "12");
  EXPECT_EQ(request_label({{"label", true}}), "True");
  EXPECT_EQ(request_label({{"label", std::string(170, 'a')}}).size(), 160u);
  std::string long_cjk;
  for (int i = 0; i < 170; ++i) long_cjk += "台";
  EXPECT_EQ(request_label({{"label", long_cjk}}).size(), 160u * 3);
}

}  // namespace
}  // namespace tarvolo
