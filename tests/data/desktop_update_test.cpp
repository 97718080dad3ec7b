#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "data/desktop_updater.h"
#include "fakes/https_server.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", md[i]);
    out += b;
  }
  return out;
}

TEST(DesktopUpdateRules, VersionsArchitecturesAndUrls) {
  const std::tuple<const char*, const char*, int> versions[] = {{"2.3", "2.3.0", 0},
                                                                {"2.10", "2.9", 1},
                                                                {"2.3.17", "2.4", -1},
                                                                {"2.3.17", "2.3.17.0", 0},
                                                                {"1.0.0.1", "1", 0}};
  for (const auto& [l, r, want] : versions) {
    if (std::string(r) == "1") {
      EXPECT_THROW((void)compare_versions(l, r), DesktopUpdateError);
      continue;
    }
    EXPECT_EQ(compare_versions(l, r), want) << l << " " << r;
  }
  EXPECT_THROW((void)compare_versions("2.3.17-beta", "2.3"), DesktopUpdateError);
  for (const auto& [machine, want] : {std::pair{"AARCH64", "arm64"},
                                      {"arm64", "arm64"},
                                      {"x86_64", "x64"},
                                      {"AMD64", "x64"},
                                      {"riscv64", "riscv64"}})
    EXPECT_EQ(_desktop_architecture(machine), want);
  EXPECT_EQ(desktop_target().os, "unsupported");

  test::ScopedEnv hosts("TARVOLO_DEV_TRUSTED_HOSTS", "127.0.0.1");
  EXPECT_NO_THROW(_trusted_url("HTTPS://127.0.0.1:9/x.dmg?q=1"));
  const std::pair<const char*, const char*> refused[] = {
      {"http://127.0.0.1/x", "不受信任的更新網址：http://127.0.0.1/x"},
      {"https://evil.example/x", "不受信任的更新網址：https://evil.example/x"},
      {"https://u:p@127.0.0.1/x", "更新網址不得包含帳密或 fragment。"},
      {"https://127.0.0.1/x#f", "更新網址不得包含帳密或 fragment。"},
  };
  for (const auto& [url, message] : refused) {
    try {
      _trusted_url(url);
      ADD_FAILURE() << url;
    } catch (const DesktopUpdateError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

class DesktopUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/manifest.json",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           user_agent_ = req.get_header_value("User-Agent");
                           res.set_content(manifest_, "application/json");
                         });
    server_.server().Get(R"(/(.*)\.(dmg|DMG|exe))",
                         [this](const httplib::Request&, httplib::Response& res) {
                           res.set_content(installer_, "application/octet-stream");
                         });
    server_.start();
  }
  DesktopUpdateManager manager(const std::string& os = "macos") {
    DesktopUpdateManager::Options o;
    o.root = dir_.path() / "updates";
    o.manifest_url = server_.url("/manifest.json");
    o.transport = make_http_client(test::test_authority().ca_cert);
    o.current_version = "2.3.17";
    o.target = DesktopTarget{os, "arm64"};
    return DesktopUpdateManager(std::move(o));
  }
  Json release(const std::string& version = "2.4.0") {
    return {{"platform", "macos"},
            {"architecture", "arm64"},
            {"latest_version", version},
            {"published", true},
            {"download_url", server_.url("/Tarvolo-" + version + ".dmg")},
            {"sha256", sha256_hex(installer_)},
            {"size", installer_.size()}};
  }
  // A one-entry brace list reaches here as that entry, not as an array.
  void serve(const Json& releases) {
    const Json list = releases.is_array() ? releases : Json::array({releases});
    manifest_ = Json{{"schema_version", 1}, {"releases", list}}.dump();
  }
  std::vector<std::string> files() {
    return fs::exists(dir_.path() / "updates") ? test::list_dir(dir_.path() / "updates")
                                               : std::vector<std::string>{};
  }

  test::ScopedEnv hosts_{"TARVOLO_DEV_TRUSTED_HOSTS", "127.0.0.1"};
  test::TempDir dir_;
  test::HttpsServer server_;
  std::string manifest_, installer_ = std::string(3 * 1048576 + 17, 'x');
  std::string user_agent_;
};

TEST_F(DesktopUpdateTest, CheckReadsTheManifestAndChoosesTheRelease) {
  Json second = release("9.9.9");
  Json unpublished = release("3.0");
  unpublished["published"] = false;
  unpublished["download_url"] = "http://anything";
  serve({"junk", release(), second});
  UpdateCheck check = manager().check_update();
  EXPECT_TRUE(check.ok);
  EXPECT_TRUE(check.has_update);
  EXPECT_EQ(check.release["latest_version"], "2.4.0") << "the first matching entry";
  EXPECT_EQ(check.release["title"], "Tarvolo 有新版本");
  EXPECT_TRUE(check.supported);
  EXPECT_EQ(user_agent_, "TarvoloDesktop/2.3.17");

  serve({unpublished});
  check = manager().check_update();
  EXPECT_FALSE(check.has_update);
  EXPECT_FALSE(check.release.contains("download_url"));
  serve({release("2.3.17.0")});
  EXPECT_FALSE(manager().check_update().has_update);
  serve({release()});
  UpdateCheck unsupported;
  unsupported.ok = true;
  unsupported.current_version = "2.3.17";
  unsupported.platform = "windows";
  unsupported.architecture = "arm64";
  EXPECT_EQ(manager("windows").check_update(), unsupported);

  auto with = [&](const char* key, const Json& value) {
    Json r = release();
    r[key] = value;
    return Json::array({r});
  };
  const std::pair<std::string, std::string> bad[] = {
      {std::string(131073, ' '), "桌面更新 manifest 超過大小限制。"},
      {"{nope", "桌面更新 manifest 不是有效的 UTF-8 JSON。"},
      {R"({"schema_version":2,"releases":[]})", "桌面更新 manifest schema 無效。"},
      {R"({"schema_version":1})", "桌面更新 manifest 缺少 releases。"},
      {Json{{"schema_version", 1}, {"releases", with("latest_version", "2")}}.dump(),
       "更新版本號格式無效。"},
      {Json{{"schema_version", 1}, {"releases", with("download_url", 5)}}.dump(),
       "已發布更新缺少下載網址。"},
      {Json{{"schema_version", 1}, {"releases", with("download_url", "http://127.0.0.1/a.dmg")}}
           .dump(),
       "不受信任的更新網址：http://127.0.0.1/a.dmg"},
      {Json{{"schema_version", 1}, {"releases", with("sha256", "ABC")}}.dump(),
       "已發布更新缺少有效 SHA-256。"},
      {Json{{"schema_version", 1}, {"releases", with("size", true)}}.dump(),
       "已發布更新的大小無效。"},
      {Json{{"schema_version", 1}, {"releases", with("size", 536870913)}}.dump(),
       "已發布更新的大小無效。"},
      {Json{{"schema_version", 1}, {"releases", with("download_url", server_.url("/a.zip"))}}
           .dump(),
       "更新安裝檔必須是 .dmg。"},
  };
  for (const auto& [body, message] : bad) {
    manifest_ = body;
    UpdateCheck failed;
    failed.current_version = "2.3.17";
    failed.error = "無法檢查桌面更新：" + message;
    EXPECT_EQ(manager().check_update(), failed) << body.substr(0, 80);
  }
  // Exactly at the cap is read.
  std::string padded = Json{{"schema_version", 1}, {"releases", Json::array()}}.dump();
  padded += std::string(131072 - padded.size(), ' ');
  manifest_ = padded;
  EXPECT_TRUE(manager().check_update().ok);
}

TEST_F(DesktopUpdateTest, DownloadVerifiesBeforeTheFinalName) {
  Json r = release();
  r["download_url"] = server_.url("/Tarvolo-2.4.0.DMG");
  serve({r});
  UpdateDownload result = manager().download_update();
  ASSERT_TRUE(result.downloaded) << result.error;
  EXPECT_TRUE(result.ok());
  const fs::path installer = dir_.path() / "updates" / "Tarvolo-2.4.0.dmg";
  EXPECT_EQ(result.installer_path, fs::absolute(installer).string());
  EXPECT_EQ(test::read_text(installer), installer_);
  EXPECT_EQ(Json::parse(test::read_text(dir_.path() / "updates" / "ready.json")),
            Json({{"path", fs::absolute(installer).string()},
                  {"sha256", sha256_hex(installer_)},
                  {"size", installer_.size()},
                  {"version", "2.4.0"}}));
  EXPECT_EQ(files(), (std::vector<std::string>{"Tarvolo-2.4.0.dmg", "ready.json"}));
  const std::string ready = test::read_text(dir_.path() / "updates" / "ready.json");

  struct Case {
    std::string served;
    std::string message;
  };
  const std::string good = installer_;
  std::string changed = good;
  changed[5] = 'y';
  const Case cases[] = {
      {good + "!", "安裝檔大小超過 manifest 宣告。"},
      {good.substr(1), "安裝檔下載不完整（" + std::to_string(good.size() - 1) + "/" +
                           std::to_string(good.size()) + " bytes）。"},
      {changed, "安裝檔 SHA-256 驗證失敗。"},
  };
  serve({release("2.5.0")});
  for (const auto& c : cases) {
    installer_ = c.served;
    result = manager().download_update();
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(result.check.ok && result.check.has_update);
    EXPECT_FALSE(result.downloaded);
    EXPECT_EQ(result.installer_path, "");
    EXPECT_EQ(result.error, "更新下載失敗：" + c.message);
    // Neither a partial file nor the final name nor a new ready state.
    EXPECT_EQ(files(), (std::vector<std::string>{"Tarvolo-2.4.0.dmg", "ready.json"}));
    EXPECT_EQ(test::read_text(dir_.path() / "updates" / "ready.json"), ready);
  }
  serve({release("2.3.17")});
  result = manager().download_update();
  EXPECT_TRUE(result.ok());
  EXPECT_FALSE(result.check.has_update);
  EXPECT_FALSE(result.downloaded);
}

TEST_F(DesktopUpdateTest, UntrustedManifestAddressRefusesConstruction) {
  DesktopUpdateManager::Options o;
  o.root = dir_.path();
  o.manifest_url = "https://evil.example/manifest.json";
  try {
    DesktopUpdateManager m(std::move(o));
    FAIL();
  } catch (const DesktopUpdateError& e) {
    EXPECT_EQ(std::string(e.what()), "不受信任的更新網址：https://evil.example/manifest.json");
  }
}

}  // namespace
}  // namespace tarvolo
