#include "data/runtime_manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "data/data_publish.h"
#include "data/data_update.h"
#include "data/runtime_data_fixture.h"
#include "data/stream_validation.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
const std::vector<std::string> HOSTS = {"dl.tarvolo.test", "www.tarvolo.test"};

Json unsigned_manifest() {
  Json files = Json::array();
  for (const char* name : RUNTIME_DATA_FILES)
    files.push_back(
        {{"name", name},
         {"url", std::string("https://dl.tarvolo.test/runtime-data/2026.09.01/") + name},
         {"sha256", std::string(64, 'a')},
         {"size", 1024}});
  return {{"schema_version", 1},
          {"data_version", "2026.09.01"},
          {"generated_at", "2026-09-01T00:00:00Z"},
          {"files", files},
          {"signature_algorithm", "ECDSA_P256_SHA256"},
          {"signature", "AAAA"}};
}

// Signs the payload as the publisher would (its parsed fields).
Json sign(Json payload) {
  RuntimeDataManifest m{payload["data_version"], payload["generated_at"], {}, ""};
  for (const auto& f : payload["files"])
    m.files.push_back({f["name"], f["url"], f["sha256"], f["size"].get<std::uint64_t>()});
  payload["signature"] = base64_encode(
      sign_ecdsa_sha256(test::signing_key().private_text, _manifest_signature_input(m)));
  return payload;
}

std::string failure(const Json& payload, const std::string& key = test::signing_key().public_text) {
  try {
    (void)parse_runtime_manifest(payload, key, HOSTS);
    return "";
  } catch (const DataUpdateError& e) {
    return e.what();
  }
}

Json& file_entry(Json& p, const std::string& name) {
  for (auto& f : p["files"])
    if (f["name"] == name) return f;
  throw std::runtime_error("no " + name);
}

TEST(RuntimeManifest, SignedTextIsExact) {
  RuntimeDataManifest m{"2026.09.01", "now", {}, ""};
  m.files = {{"poi_tags.json", "https://h/p", std::string(64, 'b'), 7},
             {"airports.json", "https://h/a", std::string(64, 'a'), 12}};
  EXPECT_EQ(_manifest_signature_input(m),
            "schema_version=1\ndata_version=2026.09.01\ngenerated_at=now\n"
            "airports.json\thttps://h/a\t" +
                std::string(64, 'a') +
                "\t12\n"
                "poi_tags.json\thttps://h/p\t" +
                std::string(64, 'b') + "\t7\n");
}

TEST(RuntimeManifest, Messages) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string message;
    bool resign = true;
  };
  const std::string url_of_airports =
      "https://dl.tarvolo.test/runtime-data/2026.09.01/airports.json";
  const std::vector<Case> cases = {
      {"valid", [](Json&) {}, ""},
      {"array", [](Json& p) { p = Json::array(); }, "資料 manifest 必須是 JSON object。", false},
      {"schema 2", [](Json& p) { p["schema_version"] = 2; },
       "不支援的資料 manifest schema_version。"},
      {"schema text", [](Json& p) { p["schema_version"] = "1"; },
       "不支援的資料 manifest schema_version。"},
      {"version blank", [](Json& p) { p["data_version"] = "bad version"; }, "資料版本格式無效。"},
      {"version dot first", [](Json& p) { p["data_version"] = ".1"; }, "資料版本格式無效。"},
      {"version 65", [](Json& p) { p["data_version"] = std::string(65, '1'); },
       "資料版本格式無效。"},
      {"generated 65", [](Json& p) { p["generated_at"] = std::string(65, 'x'); },
       "資料產生時間格式無效。"},
      {"generated 64 CJK",
       [](Json& p) {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "時";
         p["generated_at"] = s;
       },
       ""},
      {"generated empty", [](Json& p) { p["generated_at"] = ""; }, ""},
      {"no files", [](Json& p) { p["files"] = Json::array(); }, "資料 manifest 沒有檔案。", false},
      {"algorithm", [](Json& p) { p["signature_algorithm"] = "RSA"; },
       "資料 manifest 簽章演算法無效。", false},
      {"signature pattern", [](Json& p) { p["signature"] = "ab=c"; },
       "資料 manifest 簽章格式無效。", false},
      {"signature 257", [](Json& p) { p["signature"] = std::string(257, 'A'); },
       "資料 manifest 簽章格式無效。", false},
      {"entry not object", [](Json& p) { p["files"][0] = 5; }, "資料 manifest 的檔案項目格式無效。",
       false},
      {"unknown name", [](Json& p) { p["files"][0]["name"] = "evil.json"; },
       "不允許或重複的資料檔案：evil.json", false},
      {"name number", [](Json& p) { p["files"][0]["name"] = 5; }, "不允許或重複的資料檔案：5",
       false},
      {"repeated name", [](Json& p) { p["files"][1]["name"] = p["files"][0]["name"]; },
       "不允許或重複的資料檔案：dice_cities.json", false},
      {"no url", [](Json& p) { file_entry(p, "airports.json").erase("url"); },
       "airports.json 缺少下載網址。", false},
      {"http url",
       [](Json& p) { file_entry(p, "airports.json")["url"] = "http://dl.tarvolo.test/a.json"; },
       "不受信任的資料網址：http://dl.tarvolo.test/a.json", false},
      {"other host",
       [](Json& p) { file_entry(p, "airports.json")["url"] = "https://dl.tarvolo.test.evil/a"; },
       "不受信任的資料網址：https://dl.tarvolo.test.evil/a", false},
      {"user name",
       [](Json& p) { file_entry(p, "airports.json")["url"] = "https://me@dl.tarvolo.test/a"; },
       "資料網址不得包含帳密或 fragment。", false},
      {"fragment",
       [](Json& p) { file_entry(p, "airports.json")["url"] = "https://dl.tarvolo.test/a#x"; },
       "資料網址不得包含帳密或 fragment。", false},
      {"port and query",
       [](Json& p) {
         file_entry(p, "airports.json")["url"] = "HTTPS://DL.tarvolo.test:8443/a?v=1";
       },
       ""},
      {"upper-case digest",
       [](Json& p) { file_entry(p, "airports.json")["sha256"] = std::string(64, 'A'); },
       "airports.json 的 SHA-256 無效。", false},
      {"size 0", [](Json& p) { file_entry(p, "airports.json")["size"] = 0; },
       "airports.json 的檔案大小無效。", false},
      {"size over", [](Json& p) { file_entry(p, "airports.json")["size"] = 16777217; },
       "airports.json 的檔案大小無效。", false},
      {"size 16 MiB", [](Json& p) { file_entry(p, "airports.json")["size"] = 16777216; }, ""},
      {"size float", [](Json& p) { file_entry(p, "airports.json")["size"] = 1024.0; },
       "airports.json 的檔案大小無效。", false},
      {"size bool", [](Json& p) { file_entry(p, "airports.json")["size"] = true; },
       "airports.json 的檔案大小無效。", false},
      {"two missing",
       [](Json& p) {
         Json kept = Json::array();
         for (auto& f : p["files"])
           if (f["name"] != "poi_tags.json" && f["name"] != "theme_parks.json") kept.push_back(f);
         p["files"] = kept;
       },
       "資料 manifest 缺少必要檔案：poi_tags.json, theme_parks.json", false},
      {"total",
       [](Json& p) {
         for (auto& f : p["files"]) f["size"] = 7000000;
       },
       "資料 manifest 的總大小超過安全限制。"},
  };
  for (const auto& c : cases) {
    Json p = unsigned_manifest();
    c.change(p);
    if (c.resign) p = sign(p);
    EXPECT_EQ(failure(p), c.message) << c.what;
  }
}

TEST(RuntimeManifest, SignatureCoversFieldsNotOrder) {
  const Json signed_payload = sign(unsigned_manifest());
  Json reordered = signed_payload;
  std::reverse(reordered["files"].begin(), reordered["files"].end());
  reordered["extra"] = "not covered";
  EXPECT_EQ(failure(reordered), "");
  const RuntimeDataManifest m =
      parse_runtime_manifest(reordered, test::signing_key().public_text, HOSTS);
  EXPECT_EQ(m.files.front().name, "city_walk_areas.json");  // manifest order kept

  const std::string verify_failed = "資料 manifest 簽章驗證失敗。";
  for (auto change : std::vector<std::function<void(Json&)>>{
           [](Json& p) { file_entry(p, "poi_tags.json")["size"] = 1025; },
           [](Json& p) { p["generated_at"] = "other"; },
           [](Json& p) { p["data_version"] = "2026.09.02"; },
           [](Json& p) {  // padding removed: not strict Base64
             std::string s = p["signature"];
             while (!s.empty() && s.back() == '=') s.pop_back();
             if (s.size() % 4 == 0) s = s.substr(0, s.size() - 1);
             p["signature"] = s;
           },
           [](Json& p) { p["signature"] = base64_encode("not a DER signature"); },
       }) {
    Json p = signed_payload;
    change(p);
    EXPECT_EQ(failure(p), verify_failed) << p.dump();
  }
  // Signed by another key.
  test::TempDir dir;
  test::make_ec_key_pair(dir.path() / "k", dir.path() / "k.pub");
  EXPECT_EQ(failure(signed_payload, test::read_text(dir.path() / "k.pub")), verify_failed);
  EXPECT_EQ(failure(signed_payload, "not a key"), verify_failed);
  test::run_openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                     (dir.path() / "r").string()});
  test::run_openssl({"pkey", "-in", (dir.path() / "r").string(), "-pubout", "-out",
                     (dir.path() / "r.pub").string()});
  EXPECT_EQ(failure(signed_payload, test::read_text(dir.path() / "r.pub")),
            "資料 manifest public key 類型無效。");
}

TEST(RuntimeManifest, StrictBase64) {
  std::string out;
  EXPECT_TRUE(base64_decode_strict("YWJj", out));
  EXPECT_EQ(out, "abc");
  EXPECT_TRUE(base64_decode_strict("YWI=", out));
  EXPECT_EQ(out, "ab");
  for (const char* bad : {"YWI", "YW=I", "YWJ=", "Y WJj", "YWJj\n", "", "YQ==="})
    EXPECT_FALSE(base64_decode_strict(bad, out)) << bad;
}

TEST(RuntimeDataPayload, CityWalkAreas) {
  using test::sample_city;
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"valid", [](Json&) {}, ""},
      {"empty", [](Json& a) { a = Json::object(); }, "城市散步資料必須是非空 JSON object。"},
      {"not object city", [](Json& a) { a["taipei"] = 1; }, "城市散步資料 'taipei' 格式無效。"},
      {"category", [](Json& a) { a["taipei"]["category"] = "City"; },
       "城市散步資料 taipei 的分類無效。"},
      {"country", [](Json& a) { a["taipei"]["countryCode"] = "tw"; },
       "城市散步資料 taipei 的國家代碼無效。"},
      {"CN", [](Json& a) { a["taipei"]["countryCode"] = "CN"; },
       "城市散步資料 taipei 不得包含中國大陸點位。"},
      {"zone blank", [](Json& a) { a["taipei"]["timeZone"] = "  "; },
       "城市散步資料 taipei 缺少時區。"},
      {"7 spots", [](Json& a) { a["taipei"]["hotspots"].erase(0); },
       "城市散步資料 taipei 的路徑節點數必須為 8 至 100。"},
      {"short spot",
       [](Json& a) {
         a["taipei"]["hotspots"][2] = {25.0, 121.0};
       },
       "城市散步資料 taipei 第 3 個節點格式無效。"},
      {"bool lat", [](Json& a) { a["taipei"]["hotspots"][0][0] = true; },
       "城市散步資料 taipei 第 1 個節點座標無效。"},
      {"range", [](Json& a) { a["taipei"]["hotspots"][0][1] = 181; },
       "城市散步資料 taipei 第 1 個節點超出座標範圍。"},
      {"label", [](Json& a) { a["taipei"]["hotspots"][0][2] = " "; },
       "城市散步資料 taipei 第 1 個節點名稱無效。"},
      {"same after rounding",
       [](Json& a) {
         a["taipei"]["hotspots"][1][0] = a["taipei"]["hotspots"][0][0].get<double>() + 1e-8;
       },
       "城市散步資料 taipei 的有效節點不足。"},
      {"two categories", [](Json& a) { a["hualien"]["category"] = "city"; },
       "城市散步資料至少需要三個非空分類。"},
  };
  for (const auto& c : cases) {
    Json areas = test::sample_city_walk_areas();
    c.change(areas);
    test::expect_stream_agrees("city_walk_areas.json", areas);
    std::string got;
    try {
      validate_runtime_data_payload("city_walk_areas.json", areas);
    } catch (const DataUpdateError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.message) << c.what;
  }
  EXPECT_THROW(validate_runtime_data_payload("dice_cities.json", Json("text")), DataUpdateError);
  EXPECT_NO_THROW(validate_runtime_data_payload("theme_parks.json", Json::array()));
  try {
    validate_runtime_data_payload("poi_tags.json", Json{{"schemaVersion", 1}});
    FAIL();
  } catch (const DataUpdateError& e) {
    EXPECT_STREQ(e.what(), "poi_tags.json schemaVersion 必須為 2。");
  }
}

}  // namespace
}  // namespace tarvolo
