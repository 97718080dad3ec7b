#include "content/desktop_preferences.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using test::read_text;
using test::TempDir;
using test::write_text;

class PreferenceStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "prefs" / "preferences.json"; }
  void store_text(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    write_text(file(), text);
  }
  std::string error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const DesktopPreferenceError& e) {
      return e.what();
    }
    return "(no error)";
  }
  TempDir dir_;
  DesktopPreferenceStore store_{file()};
};

TEST_F(PreferenceStoreTest, MissingFileReadsDefaultsAndCreatesNothing) {
  EXPECT_EQ(
      store_.read(),
      Json({{"theme", "classic"}, {"overlay_effect", "soft-wave"}, {"analytics_enabled", true}}));
  EXPECT_FALSE(std::filesystem::exists(file().parent_path()));
}

TEST_F(PreferenceStoreTest, StoredValuesAreNormalised) {
  struct Case {
    const char* stored;
    Json theme, effect, analytics;
  };
  const Case cases[] = {
      {R"({"theme":"dark","overlay_effect":"neon"})", "classic", "soft-wave", true},
      {R"({"theme":"BLACK","overlay_effect":3,"analytics_enabled":"false"})", "classic",
       "soft-wave", true},
      {R"({"analytics_enabled":0})", "classic", "soft-wave", true},
      {R"({"analytics_enabled":null})", "classic", "soft-wave", true},
      {R"({"theme":"white","overlay_effect":"prism-scan","analytics_enabled":false})", "white",
       "prism-scan", false},
  };
  for (const auto& c : cases) {
    store_text(c.stored);
    const Json read = store_.read();
    EXPECT_EQ(read["theme"], c.theme) << c.stored;
    EXPECT_EQ(read["overlay_effect"], c.effect) << c.stored;
    EXPECT_EQ(read["analytics_enabled"], c.analytics) << c.stored;
    EXPECT_EQ(read_text(file()), c.stored) << "read never rewrites";
  }
}

TEST_F(PreferenceStoreTest, UpdateWritesNormalisedMapAndKeepsUnknownKeys) {
  store_text(R"({"theme":"dark","window":{"x":3},"analytics_enabled":true})");
  const Json written = store_.update(Json{{"analytics_enabled", false}});
  EXPECT_EQ(written["theme"], "classic");
  EXPECT_EQ(written["window"], Json({{"x", 3}}));
  // Sorted keys, two-space indentation, no final line break.
  EXPECT_EQ(read_text(file()),
            "{\n  \"analytics_enabled\": false,\n  \"overlay_effect\": \"soft-wave\",\n  "
            "\"theme\": \"classic\",\n"
            "  \"window\": {\n    \"x\": 3\n  }\n}");
  EXPECT_EQ(store_.update(Json{{"overlay_effect", "aurora-pixels"}})["window"], Json({{"x", 3}}));
  EXPECT_EQ(store_.read()["overlay_effect"], "aurora-pixels");
  EXPECT_EQ(test::list_dir(file().parent_path()), std::vector<std::string>{"preferences.json"});
}

TEST_F(PreferenceStoreTest, UpdateCreatesFolderAndFile) {
  EXPECT_EQ(store_.update(Json{{"theme", "white"}})["theme"], "white");
  EXPECT_EQ(Json::parse(read_text(file()))["theme"], "white");
}

TEST_F(PreferenceStoreTest, BadChangesAreRefusedBeforeAnythingIsTouched) {
  store_text(R"({"theme":"white"})");
  const std::pair<Json, std::string> cases[] = {
      {Json{{"zeta", 1}, {"alpha", 2}, {"theme", "black"}}, "不支援的偏好設定：alpha, zeta"},
      {Json{{"theme", "dark"}}, "不支援的外觀設定：dark"},
      {Json{{"overlay_effect", "neon"}}, "不支援的浮窗光效：neon"},
      {Json{{"analytics_enabled", "true"}}, "匿名統計設定必須是 boolean。"},
      {Json{{"analytics_enabled", 1}}, "匿名統計設定必須是 boolean。"},
  };
  for (const auto& [changes, message] : cases) {
    EXPECT_EQ(error_of([&] { store_.update(changes); }), message) << changes.dump();
    EXPECT_EQ(read_text(file()), R"({"theme":"white"})");
  }
}

TEST_F(PreferenceStoreTest, DamagedFilesFailReadAndUpdateAndStayUnchanged) {
  const std::string unreadable =
      "無法讀取桌面偏好設定：" + file().string() + "。請確認檔案未損毀且可讀取。";
  const std::pair<std::string, std::string> cases[] = {
      {"{not json", unreadable},
      {"", unreadable},
      {"{\"theme\":\"\xff\"}", unreadable},
      {"[\"black\"]", "桌面偏好設定格式無效。"},
      {"\"black\"", "桌面偏好設定格式無效。"},
  };
  for (const auto& [stored, message] : cases) {
    store_text(stored);
    EXPECT_EQ(error_of([&] { (void)store_.read(); }), message) << stored;
    EXPECT_EQ(error_of([&] { store_.update(Json{{"theme", "black"}}); }), message) << stored;
    EXPECT_EQ(read_text(file()), stored);
  }
}

TEST_F(PreferenceStoreTest, WriteFailureNamesTheFile) {
  // The folder's place is taken by a file: nothing can be written, even as root.
  write_text(file().parent_path(), "x");
  EXPECT_EQ(store_.read()["theme"], "classic");
  EXPECT_EQ(error_of([&] {
              store_.update(Json{{"theme", "black"}});
            }),
            "無法儲存桌面偏好設定：" + file().string() + "。請檢查資料夾權限。");
  EXPECT_EQ(read_text(file().parent_path()), "x");
}

TEST_F(PreferenceStoreTest, ConcurrentUpdatesNeverLoseTheFile) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, i] {
      for (int n = 0; n < 20; ++n) store_.update(Json{{"theme", ALLOWED_THEMES[(i + n) % 3]}});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(is_allowed_theme(Json::parse(read_text(file()))["theme"].get<std::string>()));
  EXPECT_EQ(test::list_dir(file().parent_path()), std::vector<std::string>{"preferences.json"});
}

}  // namespace
}  // namespace tarvolo
