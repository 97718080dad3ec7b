#include "data/poi_tag_catalog.h"

#include <gtest/gtest.h>

#include <functional>

#include "data/stream_validation.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;

Json small_catalog() {
  return Json::parse(R"({
    "schemaVersion": 2,
    "postcard": {"label": "明信片景點", "tags": {"temple": "寺廟", "tower": "高塔"},
                 "icons": {"temple": "🛕", "tower": "🗼"}},
    "decor": {"label": "日常街角", "tags": {"cafe": "咖啡廳"}, "icons": {"cafe": "☕"}},
    "extra": "ignored"
  })");
}

Json group_of(std::size_t count, const std::string& prefix) {
  Json g{{"label", "x"}, {"tags", Json::object()}, {"icons", Json::object()}};
  for (std::size_t i = 0; i < count; ++i) {
    g["tags"][prefix + std::to_string(i)] = "名";
    g["icons"][prefix + std::to_string(i)] = "⭐";
  }
  return g;
}

std::string failure(const Json& catalog) {
  test::expect_stream_agrees("poi_tags.json", catalog);
  try {
    validate_poi_tag_catalog(catalog);
    return "";
  } catch (const PoiTagCatalogError& e) {
    return e.what();
  }
}

TEST(PoiTagCatalog, Messages) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"valid", [](Json&) {}, ""},
      {"schema 1", [](Json& c) { c["schemaVersion"] = 1; },
       "poi_tags.json schemaVersion 必須為 2。"},
      {"schema text", [](Json& c) { c["schemaVersion"] = "2"; },
       "poi_tags.json schemaVersion 必須為 2。"},
      {"not object", [](Json& c) { c = Json::array(); }, "poi_tags.json schemaVersion 必須為 2。"},
      {"no decor", [](Json& c) { c.erase("decor"); }, "poi_tags.json 缺少 decor 分組。"},
      {"postcard array", [](Json& c) { c["postcard"] = Json::array(); },
       "poi_tags.json 缺少 postcard 分組。"},
      {"blank label", [](Json& c) { c["postcard"]["label"] = "   "; }, "postcard 分組名稱無效。"},
      {"tab in label", [](Json& c) { c["decor"]["label"] = "日常\t街角"; }, "decor 分組名稱無效。"},
      {"label 81", [](Json& c) { c["decor"]["label"] = std::string(81, 'a'); },
       "decor 分組名稱無效。"},
      {"label < ", [](Json& c) { c["decor"]["label"] = "a<b"; }, "decor 分組名稱無效。"},
      {"no tags", [](Json& c) { c["decor"]["tags"] = Json::object(); }, "decor 分類數量無效。"},
      {"icons lack one", [](Json& c) { c["postcard"]["icons"].erase("tower"); },
       "postcard 的 icons 必須完整對應 tags。"},
      {"icons one more", [](Json& c) { c["decor"]["icons"]["bakery"] = "🥐"; },
       "decor 的 icons 必須完整對應 tags。"},
      {"upper-case id", [](Json& c) { c["decor"] = group_of(1, "Cafe"); },
       "decor 含有無效分類 id：'Cafe0'"},
      {"hyphen id", [](Json& c) { c["decor"] = group_of(1, "ice-cream"); },
       "decor 含有無效分類 id：'ice-cream0'"},
      {"49 chars", [](Json& c) { c["decor"] = group_of(1, std::string(48, 'a')); },
       "decor 含有無效分類 id：'" + std::string(48, 'a') + "0'"},
      {"48 chars", [](Json& c) { c["decor"] = group_of(1, std::string(46, 'a') + "_"); }, ""},
      {"name not text", [](Json& c) { c["postcard"]["tags"]["tower"] = 5; },
       "postcard.tower 的分類名稱無效。"},
      {"name control", [](Json& c) { c["postcard"]["tags"]["tower"] = "高\u0085塔"; },
       "postcard.tower 的分類名稱無效。"},
      {"icon &", [](Json& c) { c["decor"]["icons"]["cafe"] = "&"; }, "decor.cafe 的 emoji 無效。"},
      {"icon 17", [](Json& c) { c["decor"]["icons"]["cafe"] = std::string(17, 'x'); },
       "decor.cafe 的 emoji 無效。"},
      {"icon 16", [](Json& c) { c["decor"]["icons"]["cafe"] = std::string(16, 'x'); }, ""},
      {"icon blank", [](Json& c) { c["decor"]["icons"]["cafe"] = " "; },
       "decor.cafe 的 emoji 無效。"},
      {"129 tags", [](Json& c) { c["postcard"] = group_of(129, "t"); }, "postcard 分類數量無效。"},
      {"128 + 128",
       [](Json& c) {
         c["postcard"] = group_of(128, "p");
         c["decor"] = group_of(128, "d");
       },
       ""},
      {"129 + 128 fails on the group",
       [](Json& c) {
         c["postcard"] = group_of(129, "p");
         c["decor"] = group_of(128, "d");
       },
       "postcard 分類數量無效。"},
  };
  for (const auto& c : cases) {
    Json catalog = small_catalog();
    c.change(catalog);
    EXPECT_EQ(failure(catalog), c.message) << c.what;
  }
}

TEST(PoiTagCatalog, ShippedCatalogIsValid) {
  const Json shipped =
      Json::parse(test::read_text(std::filesystem::path(tarvolo::test::source_test_dir()) / ".." /
                                  "resources" / "data" / "poi_tags.json"));
  EXPECT_EQ(failure(shipped), "");
  EXPECT_GE(shipped["postcard"]["tags"].size(), 10u);
  EXPECT_GE(shipped["decor"]["tags"].size(), 10u);
}

}  // namespace
}  // namespace tarvolo
