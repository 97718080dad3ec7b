// The shipped binaries against a local HTTPS update service: a development
// run honours the TARVOLO_DEV_* settings, a packaged run ignores them.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "common/http_client.h"
#include "common/process.h"
#include "data/runtime_data_fixture.h"

namespace tarvolo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class DataBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto xdg = dir_.path() / "xdg-open";
    test::write_text(xdg, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_log().string() + "'\n");
    fs::permissions(xdg, fs::perms::owner_all);
  }
  fs::path opened_log() const { return dir_.path() / "opened.log"; }
  fs::path root() const { return dir_.path() / "data" / "tarvolo" / "runtime-data"; }

  std::map<std::string, std::string> env() const {
    return {{"PATH", dir_.path().string() + ":/usr/bin:/bin"},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"XDG_DATA_HOME", (dir_.path() / "data").string()},
            {"TARVOLO_DATA_MANIFEST_URL", server_.manifest_url()},
            {"TARVOLO_DEV_TRUSTED_HOSTS", "127.0.0.1"},
            {"TARVOLO_DEV_CA_FILE", test::test_authority().ca_cert.string()},
            {"TARVOLO_DEV_DATA_PUBLIC_KEY_FILE", test::signing_key().public_pem.string()}};
  }

  std::unique_ptr<ChildProcess> start_app() {
    std::string error;
    ChildProcess::StartOptions start;
    start.stdin_pipe = false;
    start.env = env();
    auto app = ChildProcess::start({tarvolo::test::app_binary()}, start, &error);
    EXPECT_TRUE(app) << error;
    return app;
  }

  // The port of the started application, once its page was opened.
  int wait_for_port() {
    std::string url;
    for (int i = 0; i < 600 && url.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
      url = fs::exists(opened_log()) ? test::read_text(opened_log()) : "";
    }
    if (url.find('\n') == std::string::npos) return 0;
    return std::stoi(url.substr(17));
  }

  std::optional<Json> read_json(const fs::path& p) {
    Json j = Json::parse(test::read_text(p), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  test::TempDir dir_;
  test::DataServer server_;
};

TEST_F(DataBinaryTest, DevelopmentRunSyncsAtStartAndOnRequest) {
  server_.publish("2026.09.01");
  auto app = start_app();
  ASSERT_TRUE(app);
  const int port = wait_for_port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(read_json(root() / "current.json").value_or(Json())["data_version"], "2026.09.01");

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30s);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  const std::string cookie = page->get_header_value("Set-Cookie")
                                 .substr(0, page->get_header_value("Set-Cookie").find(';'));
  const httplib::Headers headers{{"Cookie", cookie}};

  auto status = client.Get("/api/data/status", headers);
  ASSERT_TRUE(status);
  EXPECT_EQ(Json::parse(status->body)["current_version"], "2026.09.01");

  auto same = client.Post("/api/data/check", headers, "", "application/json");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);
  EXPECT_FALSE(Json::parse(same->body).contains("restart_required"));

  server_.publish("2026.09.02");
  auto updated = client.Post("/api/data/check", headers, "", "application/json");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, 200);
  const Json body = Json::parse(updated->body);
  EXPECT_EQ(body["updated"], true);
  EXPECT_EQ(body["restart_required"], true);
  EXPECT_EQ(body["data_version"], "2026.09.02");

  server_.set("manifest.json", "{}");
  auto failed = client.Post("/api/data/check", headers, "", "application/json");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 502);
  EXPECT_EQ(Json::parse(failed->body)["error"],
            "資料更新失敗：不支援的資料 manifest schema_version。");

  ::kill(app->pid(), SIGINT);
  EXPECT_EQ(app->wait(10s), 0);
}

TEST_F(DataBinaryTest, PackagedRunIgnoresDevelopmentSettings) {
  server_.publish("2026.09.01");
  ProcessOptions options;
  options.timeout = 30s;
  options.env = env();
  const ProcessResult r = run_process({TARVOLO_PACKAGED_APP_BINARY}, options);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("不受信任的資料網址：" + server_.manifest_url()), std::string::npos)
      << r.err;
  EXPECT_EQ(server_.requests("manifest.json"), 0);
  EXPECT_FALSE(fs::exists(root() / "current.json"));
}

// A sync killed at any point leaves the active version complete, and the
// next sync clears what it left behind.
TEST_F(DataBinaryTest, KilledSyncLeavesCompleteVersions) {
  server_.publish("2026.09.01");
  auto first = start_app();
  ASSERT_TRUE(first);
  ASSERT_GT(wait_for_port(), 0);
  ::kill(first->pid(), SIGINT);
  ASSERT_TRUE(first->wait(10s));

  const std::vector<const char*> names = {"dice_cities.json", "airports.json",
                                          "city_walk_areas.json"};
  for (std::size_t round = 0; round < names.size(); ++round) {
    const std::string version = "2026.10.0" + std::to_string(round + 1);
    server_.publish(version, test::sample_files(version));
    std::atomic<bool> reached{false};
    server_.hook(version + "/" + names[round],
                 [&](const httplib::Request&, httplib::Response& res) {
                   reached = true;
                   res.set_chunked_content_provider("application/json",
                                                    [](size_t offset, httplib::DataSink& sink) {
                                                      if (offset == 0)
                                                        return sink.write("{\"par", 5);
                                                      std::this_thread::sleep_for(50ms);
                                                      return sink.is_writable();
                                                    });
                 });
    fs::remove(opened_log());
    auto app = start_app();
    ASSERT_TRUE(app);
    for (int i = 0; i < 400 && !reached; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(reached) << version;
    std::this_thread::sleep_for(100ms);
    ::kill(app->pid(), SIGKILL);
    (void)app->wait(10s);

    const auto pointer = read_json(root() / "current.json");
    ASSERT_TRUE(pointer);
    const std::string active = (*pointer)["data_version"];
    for (const char* name : RUNTIME_DATA_FILES)
      EXPECT_TRUE(read_json(root() / "versions" / active / name)) << active << "/" << name;

    // The next sync (this process, same root) takes over the dead owner's lock.
    server_.hook(version + "/" + names[round], nullptr);
    DataUpdateOptions o;
    o.root = root();
    o.shipped_dir = dir_.path();
    o.manifest_url = server_.manifest_url();
    o.trusted_hosts = std::vector<std::string>{"127.0.0.1"};
    o.public_key_pem = test::signing_key().public_text;
    o.http = make_http_client(test::test_authority().ca_cert);
    const Json result = DataUpdateManager(o).sync(5s);
    EXPECT_EQ(result["updated"], true) << result.dump();
    for (const auto& name : test::list_dir(root()))
      EXPECT_EQ(name.rfind(".staging-", 0), std::string::npos) << name;
    EXPECT_FALSE(fs::exists(root() / ".sync.lock"));
  }
}

TEST(DataPublishTool, CheckReportsEachBadFile) {
  test::TempDir dir;
  for (const auto& [name, bytes] : test::sample_files()) test::write_text(dir.path() / name, bytes);
  ProcessOptions options;
  options.timeout = 30s;
  ProcessResult ok =
      run_process({TARVOLO_DATA_PUBLISH_BINARY, "--check", dir.path().string()}, options);
  EXPECT_EQ(ok.exit_code, 0) << ok.out;

  Json airports = test::sample_airports();
  airports["airports"][1]["timeZone"] = "Mars/Olympus";
  test::write_text(dir.path() / "airports.json", airports.dump());
  test::write_text(dir.path() / "poi_tags.json", "{\"schemaVersion\": 1}");
  fs::remove(dir.path() / "dice_cities.json");
  ProcessResult bad =
      run_process({TARVOLO_DATA_PUBLISH_BINARY, "--check", dir.path().string()}, options);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out,
            "airports.json: AAB 的 IANA timeZone 不存在：Mars/Olympus\n"
            "poi_tags.json: poi_tags.json schemaVersion 必須為 2。\n");

  // Publishing refuses the bad set; a good one verifies with the public key only.
  options.env = {{"TARVOLO_DEV_TRUSTED_HOSTS", "127.0.0.1"}};
  ProcessResult refused =
      run_process({TARVOLO_DATA_PUBLISH_BINARY, dir.path().string(), "2026.09.01",
                   "https://127.0.0.1/d", test::signing_key().private_pem.string()},
                  options);
  EXPECT_EQ(refused.exit_code, 1);
  for (const auto& [name, bytes] : test::sample_files()) test::write_text(dir.path() / name, bytes);
  ProcessResult published =
      run_process({TARVOLO_DATA_PUBLISH_BINARY, dir.path().string(), "2026.09.01",
                   "https://127.0.0.1/d/", test::signing_key().private_pem.string()},
                  options);
  EXPECT_EQ(published.exit_code, 0) << published.out;
  const Json manifest = Json::parse(test::read_text(dir.path() / "manifest.json"));
  EXPECT_EQ(manifest["files"][0]["url"], "https://127.0.0.1/d/dice_cities.json");
  ProcessResult verified =
      run_process({TARVOLO_DATA_PUBLISH_BINARY, "--verify", dir.path().string(),
                   test::signing_key().public_pem.string()},
                  options);
  EXPECT_EQ(verified.exit_code, 0) << verified.out;
  test::write_text(dir.path() / "theme_parks.json", "{\"parks\":[1]}");
  ProcessResult tampered =
      run_process({TARVOLO_DATA_PUBLISH_BINARY, "--verify", dir.path().string(),
                   test::signing_key().public_pem.string()},
                  options);
  EXPECT_EQ(tampered.exit_code, 1);
  EXPECT_NE(tampered.out.find("theme_parks.json: "), std::string::npos) << tampered.out;
}

}  // namespace
}  // namespace tarvolo
