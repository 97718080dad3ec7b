/*
 * Checks the airport catalog validator one message at a time, the luggage-tag selector built from
 * a valid catalog, and the loader's cache, which follows the file's current contents. The failure
 * helper first requires the streaming validator to agree on each catalog. It then turns the
 * validator's result into text, where an empty string means the catalog was accepted. Each case
 * starts from a fresh sample, so only its own change is judged.
 */
#include "data/airport_catalog.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "data/runtime_data_fixture.h"
#include "data/stream_validation.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using test::sample_airport;
using test::sample_airports;

std::string failure(const Json& catalog) {
  test::expect_stream_agrees("airports.json", catalog);
  try {
    (void)validate_airport_catalog(catalog);
    return "";
  } catch (const AirportCatalogError& e) {
    return e.what();
  }
}

TEST(AirportCatalog, Messages) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string message;
  };
  // Returns a reference into the catalog, so each case edits that row in place.
  auto airport = [](Json& c, int i) -> Json& { return c["airports"][static_cast<std::size_t>(i)]; };
  // Several rows fix the order of the checks. Setting the second code to AAA reports a duplicate,
  // not an ordering fault. A missing or empty city passes but null does not. "aaa" is quoted in
  // its message, while "AAAA" gets the length message.
  const std::vector<Case> cases = {
      {"valid", [](Json&) {}, ""},
      {"array", [](Json& c) { c = Json::array(); }, "機場資料必須是 JSON object。"},
      {"schema", [](Json& c) { c["schemaVersion"] = 2; }, "不支援的機場資料 schemaVersion。"},
      {"version number", [](Json& c) { c["dataVersion"] = 5; },
       "機場資料的 dataVersion 必須是文字。"},
      {"version blank", [](Json& c) { c["dataVersion"] = " \u3000"; },
       "機場資料缺少 dataVersion。"},
      {"version long", [](Json& c) { c["dataVersion"] = std::string(97, 'v'); },
       "機場資料的 dataVersion 超過 96 字元。"},
      {"no source", [](Json& c) { c.erase("source"); }, "機場資料缺少來源說明。"},
      {"source http", [](Json& c) { c["source"]["url"] = " http://x "; },
       "機場資料的 source.url 必須使用 HTTPS。"},
      {"tz source version missing", [](Json& c) { c["timeZoneSource"].erase("version"); },
       "機場資料的 timeZoneSource.version 必須是文字。"},
      {"excluded RU CN CN",
       [](Json& c) {
         // Repeats and any order are accepted as long as the codes are CN and RU. Leaving one out,
         // or adding KP, is refused.
         c["excludedCountryCodes"] = {"RU", "CN", "CN"};
       },
       ""},
      {"excluded CN", [](Json& c) { c["excludedCountryCodes"] = {"CN"}; },
       "機場資料必須明確排除 CN 與 RU。"},
      {"excluded KP",
       [](Json& c) {
         c["excludedCountryCodes"] = {"CN", "RU", "KP"};
       },
       "機場資料必須明確排除 CN 與 RU。"},
      {"no airports", [](Json& c) { c["airports"] = Json::array(); },
       "機場資料必須包含至少一座機場。"},
      {"count off", [](Json& c) { c["airportCount"] = 4; },
       "機場資料 airportCount 與實際筆數不符。"},
      {"row not object", [](Json& c) { c["airports"][1] = 5; }, "第 2 筆機場資料格式無效。"},
      {"code lower", [&](Json& c) { airport(c, 0)["code"] = "aaa"; },
       "第 1 筆機場的 IATA code 無效：'aaa'"},
      {"code long", [&](Json& c) { airport(c, 0)["code"] = "AAAA"; },
       "機場資料的 第 1 筆 code 超過 3 字元。"},
      {"duplicate before order", [&](Json& c) { airport(c, 1)["code"] = "AAA"; },
       "機場資料出現重複 IATA code：AAA"},
      {"order", [&](Json& c) { std::swap(airport(c, 0), airport(c, 1)); },
       "機場資料必須依 IATA code 排序。"},
      {"no city", [&](Json& c) { airport(c, 0).erase("city"); }, ""},
      {"empty city", [&](Json& c) { airport(c, 0)["city"] = ""; }, ""},
      {"null city", [&](Json& c) { airport(c, 0)["city"] = nullptr; },
       "機場資料的 AAA.city 必須是文字。"},
      {"country code", [&](Json& c) { airport(c, 0)["countryCode"] = "T1"; },
       "AAA 的 countryCode 無效。"},
      {"RU", [&](Json& c) { airport(c, 0)["countryCode"] = "RU"; }, "機場資料不得包含 RU：AAA"},
      {"continent", [&](Json& c) { airport(c, 0)["continent"] = "XX"; }, "AAA 的 continent 無效。"},
      {"type", [&](Json& c) { airport(c, 0)["type"] = "heliport"; },
       "AAA 的機場類型不支援：heliport"},
      {"scheduled", [&](Json& c) { airport(c, 0)["scheduled"] = "yes"; },
       "AAA 的 scheduled 必須是 boolean。"},
      {"UTC", [&](Json& c) { airport(c, 0)["timeZone"] = "UTC"; },
       "AAA 的 IANA timeZone 格式無效：'UTC'"},
      {"Mars", [&](Json& c) { airport(c, 0)["timeZone"] = "Mars/Olympus"; },
       "AAA 的 IANA timeZone 不存在：Mars/Olympus"},
      {"deep zone", [&](Json& c) { airport(c, 0)["timeZone"] = "America/Argentina/Buenos_Aires"; },
       ""},
      {"Etc/GMT+5", [&](Json& c) { airport(c, 0)["timeZone"] = "Etc/GMT+5"; }, ""},
      {"0,0",
       [&](Json& c) {
         // Zero for both coordinates is refused, while a zero latitude alone, at (0, 10), passes.
         airport(c, 0)["lat"] = 0;
         airport(c, 0)["lng"] = 0;
       },
       "AAA 的座標無效。"},
      {"0,10",
       [&](Json& c) {
         airport(c, 0)["lat"] = 0;
         airport(c, 0)["lng"] = 10;
       },
       ""},
      {"bool lat", [&](Json& c) { airport(c, 0)["lat"] = true; }, "AAA 的座標無效。"},
      {"lat 91", [&](Json& c) { airport(c, 0)["lat"] = 91; }, "AAA 的座標無效。"},
      {"unsupported ok", [](Json& c) { c["luggageTagUnsupportedCodes"] = {"AAB"}; }, ""},
      {"unsupported not array", [](Json& c) { c["luggageTagUnsupportedCodes"] = "AAB"; },
       "機場資料的 luggageTagUnsupportedCodes 格式無效。"},
      {"unsupported number", [](Json& c) { c["luggageTagUnsupportedCodes"] = {12}; },
       "行李吊牌不支援代碼無效：12"},
      {"unsupported lower", [](Json& c) { c["luggageTagUnsupportedCodes"] = {"aab"}; },
       "行李吊牌不支援代碼無效：'aab'"},
      {"unsupported twice",
       [](Json& c) {
         // AAB is in the catalog, so only the repeat is what gets reported.
         c["luggageTagUnsupportedCodes"] = {"AAB", "AAB"};
       },
       "行李吊牌不支援代碼重複：AAB"},
      {"unsupported unknown", [](Json& c) { c["luggageTagUnsupportedCodes"] = {"ZZZ"}; },
       "行李吊牌不支援代碼不在機場目錄中：ZZZ"},
  };
  for (const auto& c : cases) {
    Json catalog = sample_airports();
    c.change(catalog);
    EXPECT_EQ(failure(catalog), c.message) << c.what;
  }
  // 20,001 rows is one past the limit named in the message.
  Json big = sample_airports(20001);
  EXPECT_EQ(failure(big), "機場資料超過安全上限 20,000 筆。");
}

TEST(AirportCatalog, SelectorLeavesOutUnsupportedCodes) {
  Json catalog = sample_airports(3);
  catalog["luggageTagUnsupportedCodes"] = {"AAB"};
  const Json selector = build_luggage_tag_selector_catalog(catalog);
  EXPECT_FALSE(selector.contains("luggageTagUnsupportedCodes"));
  // Of AAA, AAB and AAC, dropping AAB leaves two, with AAC moving to index 1. The unsupported list
  // is not carried over, while source is copied.
  EXPECT_EQ(selector["airportCount"], 2);
  EXPECT_EQ(selector["airports"][1]["code"], "AAC");
  EXPECT_EQ(selector["source"], catalog["source"]);
  EXPECT_EQ(catalog["airports"].size(), 3u);  // the catalog itself is untouched

  // Marking every code unsupported still passes validation, yet the selector then has no airport
  // left and throws.
  catalog["luggageTagUnsupportedCodes"] = {"AAA", "AAB", "AAC"};
  EXPECT_EQ(failure(catalog), "");
  try {
    (void)build_luggage_tag_selector_catalog(catalog);
    FAIL();
  } catch (const AirportCatalogError& e) {
    EXPECT_STREQ(e.what(), "機場吊牌選擇器沒有可用機場。");
  }
}

TEST(AirportCatalog, LoaderCachesPerSnapshot) {
  test::TempDir dir;
  const auto path = dir.path() / "airports.json";
  test::write_text(path, sample_airports(3).dump());
  auto first = load_airport_catalog(path);
  // The "." component resolves to the same file, so the same shared object comes back.
  EXPECT_EQ(load_airport_catalog(dir.path() / "." / "airports.json"),
            first);  // same object from the cache
  // The selector text is cached too, and for three sample airports it reports airportCount 3.
  auto text = airport_selector_catalog_text(path);
  EXPECT_EQ(airport_selector_catalog_text(path), text);
  EXPECT_EQ(Json::parse(*text)["airportCount"], 3);

  // A new snapshot is validated again; an invalid one is reported, not served from the cache.
  Json changed = sample_airports(4);
  // Rewriting the file with four airports makes the next load return the new count, not the cached
  // three.
  test::write_text(path, changed.dump());
  EXPECT_EQ((*load_airport_catalog(path))["airportCount"], 4);
  changed["airportCount"] = 9;
  // An airportCount of 9 for four rows must fail validation; the loader may not fall back to the
  // earlier snapshot.
  test::write_text(path, changed.dump() + " ");
  EXPECT_THROW((void)load_airport_catalog(path), AirportCatalogError);
  test::write_text(path, "{not json");
  try {
    (void)load_airport_catalog(path);
    FAIL();
  } catch (const AirportCatalogError& e) {
    // The message ends with the canonical path, not with the path that was passed in.
    EXPECT_EQ(std::string(e.what()),
              "機場資料不是有效的 UTF-8 JSON：" + std::filesystem::canonical(path).string());
  }
  try {
    (void)load_airport_catalog(dir.path() / "missing.json");
    FAIL();
  } catch (const AirportCatalogError& e) {
    // rfind from position 0 checks that the message starts with this prefix; the rest of it is the
    // path.
    EXPECT_EQ(std::string(e.what()).rfind("找不到機場資料：", 0), 0u);
  }
}

}  // namespace
}  // namespace tarvolo
