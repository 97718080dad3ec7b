#include "data/data_update.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/http_client.h"
#include "data/runtime_data_fixture.h"

namespace tarvolo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

Json read_json(const fs::path& p) { return Json::parse(test::read_text(p)); }

class DataStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(shipped());
    for (const char* name : RUNTIME_DATA_FILES) test::write_text(shipped() / name, "{}");
  }
  fs::path root() const { return dir_.path() / "runtime-data"; }
  fs::path shipped() const { return dir_.path() / "shipped"; }

  DataUpdateOptions options(std::optional<std::string> min_version = std::nullopt) {
    DataUpdateOptions o;
    o.root = root();
    o.shipped_dir = shipped();
    o.manifest_url = "https://127.0.0.1/runtime-data/manifest.json";
    o.trusted_hosts = std::vector<std::string>{"127.0.0.1", "localhost"};
    o.min_version = std::move(min_version);
    o.public_key_pem = test::signing_key().public_text;
    o.http = make_http_client(test::test_authority().ca_cert);
    return o;
  }

  void activate(const std::string& version, const std::vector<std::string>& files) {
    fs::create_directories(root() / "versions" / version);
    for (const auto& f : files) test::write_text(root() / "versions" / version / f, "{}");
    test::write_text(root() / "current.json",
                     Json{{"schema_version", 1}, {"data_version", version}}.dump());
  }

  test::TempDir dir_;
};

TEST_F(DataStoreTest, ActiveFileFollowsPointerMinimumAndMissingFiles) {
  DataUpdateManager manager(options(BUNDLED_RUNTIME_DATA_MIN_VERSION));
  EXPECT_EQ(manager.current_version(), std::nullopt);
  EXPECT_EQ(manager.active_file("airports.json"), shipped() / "airports.json");
  const Json status = manager.status();
  EXPECT_TRUE(status["checked_at"].is_null());
  EXPECT_EQ(status["success"], true);

  activate("2026.08.27", {"airports.json"});
  EXPECT_EQ(manager.current_version(), "2026.08.27");
  EXPECT_EQ(manager.active_file("airports.json"), shipped() / "airports.json");

  activate("2026.08.28", {"poi_tags.json"});
  EXPECT_EQ(manager.active_file("poi_tags.json"), root() / "versions/2026.08.28/poi_tags.json");
  EXPECT_EQ(manager.active_file("airports.json"),
            shipped() / "airports.json");  // per-file fall-back

  test::write_text(root() / "current.json", R"({"data_version": "../../etc"})");
  EXPECT_EQ(manager.current_version(), std::nullopt);
  test::write_text(root() / "current.json", "not json");
  EXPECT_EQ(manager.current_version(), std::nullopt);

  try {
    (void)manager.active_file("../secrets.json");
    FAIL();
  } catch (const DataUpdateError& e) {
    EXPECT_STREQ(e.what(), "不允許的資料檔案：../secrets.json");
  }
}

TEST(DataVersions, MinimumAndPatterns) {
  const std::optional<std::string> min = "2026.08.28";
  struct Case {
    std::string version;
    bool meets;
  };
  for (const Case& c : std::vector<Case>{{"2026.09.01", true},
                                         {"2026.08.28.2", true},
                                         {"2026.08.28", true},
                                         {"2026.08.27", false},
                                         {"release-5", false},
                                         {"2026.02.30", false},
                                         {"2026.08.28x", false},
                                         {"2027.01.01_b", true}})
    EXPECT_EQ(meets_min_version(c.version, min), c.meets) << c.version;
  EXPECT_TRUE(meets_min_version("release-5", std::nullopt));
  EXPECT_TRUE(meets_min_version("release-5", std::string("release-5")));
  EXPECT_TRUE(is_data_version("A"));
  EXPECT_FALSE(is_data_version("-a"));
  EXPECT_FALSE(is_data_version("a b"));
}

TEST_F(DataStoreTest, UntrustedManifestUrlFailsConstruction) {
  for (const std::string url : {"http://127.0.0.1/m.json", "https://example.com/m.json"}) {
    auto o = options();
    o.manifest_url = url;
    try {
      DataUpdateManager manager(o);
      FAIL() << url;
    } catch (const DataUpdateError& e) {
      EXPECT_EQ(e.what(), "不受信任的資料網址：" + url);
    }
  }
}

class SyncTest : public DataStoreTest {
 protected:
  DataUpdateOptions options() {
    auto o = DataStoreTest::options();
    o.manifest_url = server_.manifest_url();
    return o;
  }
  Json sync(std::chrono::milliseconds timeout = 5s) {
    DataUpdateManager manager(options());
    return manager.sync(timeout);
  }
  std::vector<std::string> staging_dirs() {
    std::vector<std::string> out;
    for (const auto& name : test::list_dir(root()))
      if (name.rfind(".staging-", 0) == 0) out.push_back(name);
    return out;
  }

  test::DataServer server_;
};

TEST_F(SyncTest, ActivatesVerifiedVersionThenSkipsTheSameOne) {
  server_.publish("2026.09.01");
  const Json result = sync();
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["updated"], true);
  EXPECT_EQ(result["busy"], false);
  EXPECT_EQ(result["data_version"], "2026.09.01");
  EXPECT_EQ(result["current_version"], "2026.09.01");
  EXPECT_EQ(server_.file_requests(), 5);

  const fs::path version = root() / "versions/2026.09.01";
  EXPECT_EQ(test::list_dir(version),
            (std::vector<std::string>{"airports.json", "city_walk_areas.json", "dice_cities.json",
                                      "manifest.json", "poi_tags.json", "theme_parks.json"}));
  EXPECT_EQ(test::read_text(version / "airports.json"), test::sample_files()["airports.json"]);
  const Json stored = read_json(version / "manifest.json");
  EXPECT_EQ(stored["signature_algorithm"], "ECDSA_P256_SHA256");
  EXPECT_EQ(stored["files"][0]["name"], "dice_cities.json");  // manifest order
  const std::string pointer = test::read_text(root() / "current.json");
  EXPECT_NE(pointer.back(), '\n');
  EXPECT_EQ(read_json(root() / "current.json")["data_version"], "2026.09.01");
  EXPECT_EQ(nlohmann::json(read_json(root() / "status.json")), nlohmann::json(result));  // stored with sorted keys
  EXPECT_TRUE(staging_dirs().empty());
  EXPECT_FALSE(fs::exists(root() / ".sync.lock"));

  const Json again = sync();
  EXPECT_EQ(again["success"], true);
  EXPECT_EQ(again["updated"], false);
  EXPECT_FALSE(again.contains("data_version"));
  EXPECT_EQ(server_.file_requests(), 5);  // nothing downloaded
}

TEST_F(SyncTest, BadDownloadsNeverActivate) {
  server_.publish("2026.09.01");
  ASSERT_EQ(sync()["updated"], true);
  const std::string base = "2026.09.02/";
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"flipped byte",
       [&] {
         std::string bytes = test::sample_files()["airports.json"];
         bytes[10] ^= 1;
         server_.set(base + "airports.json", bytes);
       },
       "資料更新失敗：airports.json 的 SHA-256 驗證失敗。"},
      {"oversize",
       [&] {
         server_.set(base + "poi_tags.json",
                     test::sample_files()["poi_tags.json"] + std::string(200000, ' '));
       },
       "資料更新失敗：poi_tags.json 的下載大小超過 manifest 宣告。"},
      {"short",
       [&] {
         const std::string full = test::sample_files()["theme_parks.json"];
         server_.set(base + "theme_parks.json", full.substr(0, 5));
       },
       "資料更新失敗：theme_parks.json 下載不完整（5/" +
           std::to_string(test::sample_files()["theme_parks.json"].size()) + " bytes）。"},
      {"untrusted redirect",
       [&] {
         server_.hook(base + "dice_cities.json",
                      [&](const httplib::Request&, httplib::Response& res) {
                        res.set_redirect(server_.https().url("/runtime-data/x", "127.0.0.2"));
                      });
       },
       "資料更新失敗：不受信任的資料網址：" + server_.https().url("/runtime-data/x", "127.0.0.2")},
      {"server error",
       [&] {
         server_.hook(base + "dice_cities.json",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
       },
       "資料更新失敗：HTTP 500"},
  };
  for (const auto& c : cases) {
    server_.hook(base + "dice_cities.json", nullptr);
    server_.publish("2026.09.02");
    c.spoil();
    const Json result = sync();
    EXPECT_EQ(result["success"], false) << c.what;
    EXPECT_EQ(result["updated"], false);
    EXPECT_EQ(result["error"], c.error) << c.what;
    EXPECT_EQ(result["current_version"], "2026.09.01") << c.what;
    EXPECT_FALSE(fs::exists(root() / "versions/2026.09.02")) << c.what;
    EXPECT_TRUE(staging_dirs().empty()) << c.what;
  }
}

TEST_F(SyncTest, ManifestFailures) {
  server_.publish("2026.09.01");
  struct Case {
    std::string body;
    std::string error;
  };
  // A file URL with http is refused before any download.
  Json http_file = server_.publish("2026.09.03");
  http_file["files"][0]["url"] = "http://127.0.0.1/x.json";
  const std::string padded_ok = Json{{"pad", std::string(MAX_MANIFEST_BYTES - 10, 'x')}}.dump();
  for (const Case& c : std::vector<Case>{
           {"not json", "資料更新失敗：資料 manifest 不是有效的 UTF-8 JSON。"},
           {"\"\xff\"", "資料更新失敗：資料 manifest 不是有效的 UTF-8 JSON。"},
           {std::string(MAX_MANIFEST_BYTES + 1, ' '), "資料更新失敗：資料 manifest 超過大小限制。"},
           {padded_ok, "資料更新失敗：不支援的資料 manifest schema_version。"},
           {http_file.dump(), "資料更新失敗：不受信任的資料網址：http://127.0.0.1/x.json"},
       }) {
    server_.set("manifest.json", c.body);
    const int before = server_.file_requests();
    const Json result = sync();
    EXPECT_EQ(result["error"], c.error);
    EXPECT_EQ(server_.file_requests(), before);
  }
  EXPECT_EQ(padded_ok.size(), MAX_MANIFEST_BYTES);
}

TEST_F(SyncTest, LockIsBusyUntilStaleOrOwnerGone) {
  server_.publish("2026.09.01");
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto make_lock = [&](std::optional<double> age, std::optional<long> pid) {
    fs::remove_all(root() / ".sync.lock");
    fs::create_directories(root() / ".sync.lock");
    if (age) test::write_text(root() / ".sync.lock/created_at", std::to_string(now - *age));
    if (pid) test::write_text(root() / ".sync.lock/pid", std::to_string(*pid));
  };
  make_lock(899, std::nullopt);
  Json busy = sync();
  EXPECT_EQ(busy["busy"], true);
  EXPECT_EQ(busy["success"], true);
  EXPECT_EQ(busy["updated"], false);
  EXPECT_EQ(server_.requests("manifest.json"), 0);
  EXPECT_TRUE(fs::exists(root() / ".sync.lock"));  // another's lock is left alone

  make_lock(899, ::getppid());  // a live owner
  EXPECT_EQ(sync()["busy"], true);

  for (auto [age, pid] : std::vector<std::pair<std::optional<double>, std::optional<long>>>{
           {901, std::nullopt}, {std::nullopt, std::nullopt}, {10, 999999999}}) {
    fs::remove_all(root() / "versions");
    fs::remove(root() / "current.json");
    make_lock(age, pid);
    const Json taken = sync();
    EXPECT_EQ(taken["busy"], false);
    EXPECT_EQ(taken["updated"], true) << taken.dump();
    EXPECT_FALSE(fs::exists(root() / ".sync.lock"));
  }
}

TEST_F(SyncTest, PruningKeepsTwoVersionsAndForeignNames) {
  fs::create_directories(root() / "versions/keep me");
  for (const std::string v : {"A", "B", "C"}) {
    server_.publish(v, test::sample_files(v));
    ASSERT_EQ(sync()["updated"], true) << v;
    std::this_thread::sleep_for(10ms);  // distinct modification times
  }
  EXPECT_EQ(test::list_dir(root() / "versions"), (std::vector<std::string>{"B", "C", "keep me"}));
  EXPECT_EQ(read_json(root() / "current.json")["data_version"], "C");
}

TEST_F(SyncTest, LeftoverStagingIsRemovedAndSameVersionReplaced) {
  fs::create_directories(root() / ".staging-0123456789abcdef0123456789abcdef/x");
  fs::create_directories(root() / "versions/2026.09.01");
  test::write_text(root() / "versions/2026.09.01/partial", "from an older try");
  server_.publish("2026.09.01");
  EXPECT_EQ(sync()["updated"], true);
  EXPECT_TRUE(staging_dirs().empty());
  EXPECT_FALSE(fs::exists(root() / "versions/2026.09.01/partial"));
}

TEST_F(SyncTest, UnreachableServiceIsReportedNotThrown) {
  server_.https().stop();
  const Json result = sync(1s);
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error"].get<std::string>().rfind("資料更新失敗：", 0), 0u) << result.dump();
  EXPECT_TRUE(result["current_version"].is_null());
}

}  // namespace
}  // namespace tarvolo
