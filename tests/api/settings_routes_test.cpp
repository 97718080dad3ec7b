/*
 * Drives the desktop settings HTTP endpoints through the ApiFixture's call helper, which returns a
 * status and a parsed JSON body. It covers the theme and overlay-effect preferences, the analytics
 * switch, the Android-only overlay routes, the feedback mail link, and the update check, download
 * and install routes. Fixtures derived from ApiFixture override settings_deps to give the
 * application a DesktopUpdateManager wired to a temporary directory, with either a fake macOS host
 * or a local HTTPS update server behind it. Preferences persist in preferences.json under the
 * fixture's user directory, which several tests read or overwrite directly. The install tests
 * watch the scheduled exit through an Event and count threads under /proc/self/task, so they
 * depend on Linux.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>

#include "api_fixture.h"
#include "common/desktop_runtime.h"
#include "common/event.h"
#include "data/desktop_updater.h"
#include "data/feedback_mail.h"
#include "fakes/fake_system_programs.h"
#include "fakes/https_server.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

class SettingsRoutesTest : public test::ApiFixture {
 protected:
  // Path of the preferences store that the routes read and write; tests open it to check what was
  // persisted, or overwrite it to damage the store.
  fs::path prefs_file() const { return user_dir() / "preferences.json"; }
};

// Before anything is stored, the reads default to classic and soft-wave. The theme is trimmed and
// lowercased before it is validated, so "  Black " is stored as black, while "Dark" becomes dark
// and is refused with the lowercased name in the message. A missing, null or numeric theme leaves
// nothing after the colon, while true is printed as true.
TEST_F(SettingsRoutesTest, ThemeAndEffectAreReadNormalisedAndStored) {
  EXPECT_EQ(call("GET", "/api/ui/theme"),
            std::make_pair(200, Json({{"success", true}, {"theme", "classic"}})));
  EXPECT_EQ(call("GET", "/api/ui/overlay-effect"),
            std::make_pair(200, Json({{"success", true}, {"effect", "soft-wave"}})));
  struct Case {
    const char* path;
    Json body;
    int status;
    Json answer;
  };
  // The cases run in order against one store, so the black and aurora-pixels they accept are the
  // values the later refusals must leave untouched.
  const Case cases[] = {
      {"/api/ui/theme", {{"theme", "  Black "}}, 200, {{"success", true}, {"theme", "black"}}},
      {"/api/ui/theme", Json::object(), 400, {{"success", false}, {"error", "不支援的外觀設定："}}},
      {"/api/ui/theme",
       {{"theme", nullptr}},
       400,
       {{"success", false}, {"error", "不支援的外觀設定："}}},
      {"/api/ui/theme", {{"theme", 0}}, 400, {{"success", false}, {"error", "不支援的外觀設定："}}},
      {"/api/ui/theme",
       {{"theme", true}},
       400,
       {{"success", false}, {"error", "不支援的外觀設定：true"}}},
      {"/api/ui/theme",
       {{"theme", "Dark"}},
       400,
       {{"success", false}, {"error", "不支援的外觀設定：dark"}}},
      {"/api/ui/overlay-effect",
       {{"effect", "aurora-pixels"}},
       200,
       {{"success", true}, {"effect", "aurora-pixels"}}},
      {"/api/ui/overlay-effect",
       {{"effect", "neon"}},
       400,
       {{"success", false}, {"error", "不支援的浮窗光效：neon"}}},
  };
  // The streamed path and body name the failing case, because every case is checked by the same
  // expectation.
  for (const auto& c : cases)
    EXPECT_EQ(call("POST", c.path, c.body), std::make_pair(c.status, c.answer))
        << c.path << " " << c.body.dump();
  // Refused requests left the stored choices alone.
  const Json stored = Json::parse(test::read_text(prefs_file()));
  EXPECT_EQ(stored["theme"], "black");
  EXPECT_EQ(stored["overlay_effect"], "aurora-pixels");
  EXPECT_EQ(call("GET", "/api/ui/theme").second["theme"], "black");
}

// Analytics defaults to enabled. Only a JSON boolean is accepted, so the number 1, the string
// "true" and null all get 400 with the same message.
TEST_F(SettingsRoutesTest, AnalyticsSwitchTakesOnlyBooleans) {
  EXPECT_EQ(call("GET", "/api/analytics/status"),
            std::make_pair(200, Json({{"success", true}, {"enabled", true}})));
  for (const Json& bad : {Json(1), Json("true"), Json(nullptr)}) {
    EXPECT_EQ(
        call("POST", "/api/analytics/set_enabled", Json{{"enabled", bad}}),
        std::make_pair(400, Json({{"success", false}, {"error", "enabled 必須是 boolean。"}})))
        << bad.dump();
  }
  // A valid false is both echoed in the reply and persisted, as the following status read
  // confirms.
  EXPECT_EQ(call("POST", "/api/analytics/set_enabled", Json{{"enabled", false}}),
            std::make_pair(200, Json({{"success", true}, {"enabled", false}})));
  EXPECT_EQ(call("GET", "/api/analytics/status").second["enabled"], false);
}

// A preferences file that holds a JSON array instead of an object makes every preference route,
// reads and writes alike, answer 500 with the store's format message.
TEST_F(SettingsRoutesTest, DamagedPreferencesAnswer500WithTheStoreMessage) {
  fs::create_directories(user_dir());
  // The user directory may not exist before the first write, so it is created before the damaged
  // file is placed in it.
  test::write_text(prefs_file(), "[1]");
  for (const auto& [method, path, body] :
       {std::tuple<const char*, const char*, Json>{"GET", "/api/ui/theme", nullptr},
        {"POST", "/api/ui/theme", Json{{"theme", "white"}}},
        {"GET", "/api/ui/overlay-effect", nullptr},
        {"GET", "/api/analytics/status", nullptr},
        {"POST", "/api/analytics/set_enabled", Json{{"enabled", true}}}}) {
    EXPECT_EQ(call(method, path, body),
              std::make_pair(500, Json({{"success", false}, {"error", "桌面偏好設定格式無效。"}})))
        << path;
  }
  // The writing routes refuse instead of replacing the damaged file, so its bytes are still [1]
  // afterwards.
  EXPECT_EQ(test::read_text(prefs_file()), "[1]");
}

// On this desktop host the overlay status reports all three flags as false. Each overlay action
// answers 409, and the body carries available false next to the error.
TEST_F(SettingsRoutesTest, OverlayExistsOnlyOnAndroid) {
  EXPECT_EQ(call("GET", "/api/overlay/status"), std::make_pair(200, Json({{"success", true},
                                                                          {"available", false},
                                                                          {"can_draw", false},
                                                                          {"running", false}})));
  for (const char* path :
       {"/api/overlay/request_permission", "/api/overlay/enable", "/api/overlay/disable"}) {
    EXPECT_EQ(
        call("POST", path),
        std::make_pair(
            409,
            Json({{"success", false},
                  {"available", false},
                  {"error", "懸浮視窗是 Android 專屬功能；桌面版請使用主視窗或全域搖桿控制。"}})))
        << path;
  }
}

// form_encode keeps letters, digits and _.-~, turns a space into +, and percent-encodes every
// other byte, including the newline and each of the three UTF-8 bytes of one CJK character. The
// expected mailto link is built with the same encoder: a fixed subject and body, two encoded
// newlines, then App and System lines taken from the status fields, with the architecture in
// parentheses.
TEST(FeedbackMail, FormEncodingAndUrl) {
  EXPECT_EQ(form_encode("aZ09_.-~ +/\n\xE4\xB8\x80"), "aZ09_.-~+%2B%2F%0A%E4%B8%80");
  const Json status = {{"app_version", "2.3.17"},
                       {"platform_name", "Linux"},
                       {"platform_version", "6.1.0"},
                       {"architecture", "x86_64"}};
  EXPECT_EQ(feedback_mail_url(status),
            std::string("mailto:") + SUPPORT_EMAIL + "?subject=Tarvolo+" +
                form_encode("桌面版意見反應") + "&body=" + form_encode("請描述遇到的問題或建議：") +
                "%0A%0AApp%3A+2.3.17%0ASystem%3A+Linux+6.1.0+%28x86_64%29%0A");
}

// The route runs xdg-open with the mail URL built from get_desktop_status, and the fake records
// each command line it receives in calls(). The fake's open_exit value sets its exit code: 3 and 4
// map to 409 for a missing email app, and 2 maps to 500 with a detail appended to the message.
// Deleting xdg-open itself also gives 409.
TEST_F(SettingsRoutesTest, FeedbackMailGoesToTheSystemHandler) {
  test::TempDir dir;
  test::FakeSystemPrograms fakes(dir.path());
  // For the test's duration, the route looks up system programs in the fakes' bin directory.
  test::ScopedEnv programs("TARVOLO_DEV_SYSTEM_PROGRAMS_DIR", fakes.bin().string());
  EXPECT_EQ(call("POST", "/api/feedback/email"),
            std::make_pair(200, Json({{"success", true}, {"opened", true}})));
  EXPECT_EQ(fakes.calls(), "xdg-open " + feedback_mail_url(get_desktop_status()) + "\n");

  const std::tuple<std::string, int, std::string> cases[] = {
      {"3", 409, "系統沒有可用的 Email App。"},
      {"4", 409, "系統沒有可用的 Email App。"},
      {"2", 500, "無法開啟 Email App：no handler"},
  };
  for (const auto& [code, status, message] : cases) {
    fakes.set("open_exit", code);
    EXPECT_EQ(call("POST", "/api/feedback/email"),
              std::make_pair(status, Json({{"success", false}, {"error", message}})))
        << code;
  }
  fs::remove(fakes.programs().xdg_open);
  EXPECT_EQ(call("POST", "/api/feedback/email").first, 409);
}

// A macOS host with a fake launcher: the install endpoint schedules the exit.
class InstallRouteTest : public test::ApiFixture {
 protected:
  // Builds the updater around a packaged darwin host rooted in the canonical temporary directory,
  // so that paths in ready.json and the executable path match after symlinks are resolved.
  // launch_detached records only how many arguments the installer launch received. exit_process
  // sets exited_ instead of ending the test process. install_exit_delay is read from exit_delay_,
  // so a subclass constructor can change it before this runs.
  api::SettingsDeps settings_deps() override {
    base_ = fs::canonical(dir_.path());
    InstallHost host;
    host.platform = "darwin";
    host.packaged = true;
    host.pid = 77;
    host.executable = base_ / "Tarvolo.app" / "Contents" / "MacOS" / "Tarvolo";
    host.launch_detached = [this](const std::vector<std::string>& argv) {
      launched_ = argv.size();
    };
    host.shell_open = [](const fs::path&) {};
    api::SettingsDeps deps;
    DesktopUpdateManager::Options options;
    options.root = base_ / "updates";
    options.host = host;
    deps.updater = std::make_shared<DesktopUpdateManager>(std::move(options));
    deps.install_exit_delay = exit_delay_;
    deps.exit_process = [this] { exited_.set(); };
    return deps;
  }
  // A ready installer that verifies.
  void write_ready_installer() {
    fs::create_directories(base_ / "updates");
    test::write_text(base_ / "updates" / "Tarvolo-2.4.0.dmg", "dmg");
    // The digest and size come from the file just written, so the verification of ready.json
    // passes against these bytes.
    const FileDigest d = _sha256_file(base_ / "updates" / "Tarvolo-2.4.0.dmg");
    test::write_text(base_ / "updates" / "ready.json",
                     Json{{"path", (base_ / "updates" / "Tarvolo-2.4.0.dmg").string()},
                          {"sha256", d.sha256},
                          {"size", d.size},
                          {"version", "2.4.0"}}
                         .dump());
  }
  // A 50 ms delay lets the exit arrive well within the test's ten-second wait; InstallStopTest
  // stretches it to ten minutes.
  std::chrono::milliseconds exit_delay_{50};
  test::TempDir dir_;
  fs::path base_;
  // Written by the launch callback and read by the test body, so it is atomic.
  std::atomic<std::size_t> launched_{0};
  Event exited_;
};

// Without ready.json, the install answers 409 with launched false, and no exit follows within 150
// ms. Once a verified installer exists, the reply lists its keys in the order success, launched,
// restart_scheduled, installer_path. The detached launch receives eight arguments, and
// exit_process runs after the delay, once the reply has already arrived.
TEST_F(InstallRouteTest, LaunchedMacInstallEndsTheProcessAfterTheAnswer) {
  EXPECT_EQ(
      call("POST", "/api/version/install"),
      (std::pair<int, Json>{409,
                            {{"success", false},
                             {"launched", false},
                             {"error", "無法開啟更新安裝程式：找不到已驗證的更新安裝檔。"}}}));
  EXPECT_FALSE(exited_.wait(std::chrono::milliseconds(150)));

  write_ready_installer();
  const auto [status, body] = call("POST", "/api/version/install");
  EXPECT_EQ(status, 200);
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order they were parsed, so this loop checks the order in
  // which the server wrote the fields.
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "launched", "restart_scheduled",
                                            "installer_path"}));
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["launched"], true);
  EXPECT_EQ(body["restart_scheduled"], true);
  EXPECT_EQ(launched_.load(), 8u);
  ASSERT_TRUE(exited_.wait(std::chrono::seconds(10)));
}

// Each entry of /proc/self/task is one thread of this process on Linux, so the directory size is
// the live thread count.
std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

class InstallStopTest : public InstallRouteTest {
 protected:
  // The count is taken in the constructor, before SetUp starts the application, to serve as the
  // baseline. The ten-minute delay keeps the exit pending for the whole test.
  InstallStopTest() : threads_before_(thread_count()) { exit_delay_ = std::chrono::minutes(10); }
  void TearDown() override {
    // The test body may already have stopped and reset app_, so the fixture's teardown runs only
    // when the application still exists.
    if (app_) InstallRouteTest::TearDown();  // the test may have stopped it already
  }
  const std::size_t threads_before_;
};

// The exit timer belongs to the application: stopping the application first
// ends it at once, with no exit and no thread left behind to use the freed
// simulator later.
TEST_F(InstallStopTest, StoppingTheApplicationFirstCancelsTheExit) {
  write_ready_installer();
  EXPECT_EQ(call("POST", "/api/version/install").second["restart_scheduled"], true);
  // Stopping and joining the server thread before destroying the application must also cancel and
  // join the pending exit timer. If it did not, the thread count would stay above the baseline and
  // exited_ could later be set.
  app_->stop();
  thread_.join();
  app_.reset();
  EXPECT_EQ(thread_count(), threads_before_);
  EXPECT_FALSE(exited_.is_set());
}

// The update endpoints against a local update service: the answers, byte for byte.
class UpdateRouteTest : public test::ApiFixture {
 protected:
  // Registers handlers that serve the current contents of manifest_ and installer_, so each case
  // can replace the manifest before its request. The updater trusts the test certificate authority
  // and reports version 2.3.17 on macos arm64.
  api::SettingsDeps settings_deps() override {
    server_.server().Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_, "application/json");
    });
    server_.server().Get("/Tarvolo-2.4.0.dmg",
                         [this](const httplib::Request&, httplib::Response& res) {
                           res.set_content(installer_, "application/octet-stream");
                         });
    server_.start();
    DesktopUpdateManager::Options options;
    options.root = dir_.path() / "updates";
    options.manifest_url = server_.url("/manifest.json");
    options.transport = make_http_client(test::test_authority().ca_cert);
    options.current_version = "2.3.17";
    options.target = DesktopTarget{"macos", "arm64"};
    api::SettingsDeps deps;
    deps.updater = std::make_shared<DesktopUpdateManager>(std::move(options));
    return deps;
  }
  test::ScopedEnv hosts_{"TARVOLO_DEV_TRUSTED_HOSTS", "127.0.0.1"};
  test::TempDir dir_;
  test::HttpsServer server_;
  // installer_ is 9 bytes, the size that every manifest below declares.
  std::string manifest_, installer_ = "dmg bytes";
};

// The raw response bodies are compared as strings, so key order, Unicode output and escaping are
// all checked exactly.
TEST_F(UpdateRouteTest, CheckAndDownloadAnswers) {
  // SHA-256 of "dmg bytes".
  const std::string digest = "cef1330f355ae293587f452d6dd2c1dcc461b33fb4b60180e7d43ee03064c872";
  // Builds a manifest with a single arm64 release for the given platform, version and digest; size
  // 9 matches installer_.
  auto manifest = [&](const std::string& platform, const std::string& version,
                      const std::string& sha) {
    return Json{{"schema_version", 1},
                {"releases", Json::array({Json{{"platform", platform},
                                               {"architecture", "arm64"},
                                               {"latest_version", version},
                                               {"published", true},
                                               {"title", "Tarvolo " + version},
                                               {"message", "更穩定的連線。"},
                                               {"download_url", server_.url("/Tarvolo-2.4.0.dmg")},
                                               {"sha256", sha},
                                               {"size", 9}}})}}
        .dump();
  };
  const std::string installer =
      (fs::absolute(dir_.path() / "updates" / "Tarvolo-2.4.0.dmg")).string();
  // Yields the release fields as they appear inside a reply, without braces, so each case can
  // splice them between other keys.
  auto release = [&](const std::string& version, const std::string& sha) {
    return R"("platform":"macos","architecture":"arm64","latest_version":")" + version +
           R"(","published":true,"title":"Tarvolo )" + version +
           R"(","message":"更穩定的連線。","download_url":")" + server_.url("/Tarvolo-2.4.0.dmg") +
           R"(","sha256":")" + sha + R"(","size":9)";
  };
  // "{nope" is not valid JSON, so the check answers 200 with this body, and the download answers
  // 502 with the same body.
  const std::string failed_check =
      R"({"success":false,"has_update":false,"current_version":"2.3.17","error":"無法檢查桌面更新：桌面更新 manifest 不是有效的 UTF-8 JSON。"})";
  // A well-formed digest that differs from the digest of the served bytes, so the download fails
  // verification and answers 502.
  const std::string bad = std::string(64, '0');
  struct Case {
    std::string method, path, manifest;
    int status;
    std::string body;
  };
  // The cases share the update directory, and only the last one downloads the installer
  // successfully.
  const Case cases[] = {
      {"GET", "/api/version/check", manifest("windows", "2.4.0", digest), 200,
       R"({"success":true,"has_update":false,"current_version":"2.3.17","platform":"macos","architecture":"arm64","supported":false})"},
      {"GET", "/api/version/check", manifest("macos", "2.4.0", digest), 200,
       R"({"success":true,"has_update":true,"current_version":"2.3.17","supported":true,)" +
           release("2.4.0", digest) + "}"},
      {"GET", "/api/version/check", "{nope", 200, failed_check},
      {"POST", "/api/version/download", "{nope", 502, failed_check},
      {"POST", "/api/version/download", manifest("windows", "2.4.0", digest), 200,
       R"({"success":true,"has_update":false,"current_version":"2.3.17","platform":"macos","architecture":"arm64","supported":false,"downloaded":false,"message":"目前已是最新版。"})"},
      // The release message gives way to the up-to-date one in its place.
      {"POST", "/api/version/download", manifest("macos", "2.3.17", digest), 200,
       R"({"success":true,"has_update":false,"current_version":"2.3.17","supported":true,)" +
           release("2.3.17", digest)
               .replace(release("2.3.17", digest).find("更穩定的連線。"),
                        std::string("更穩定的連線。").size(), "目前已是最新版。") +
           R"(,"downloaded":false})"},
      {"POST", "/api/version/download", manifest("macos", "2.4.0", bad), 502,
       R"({"success":false,"has_update":true,"current_version":"2.3.17","supported":true,)" +
           release("2.4.0", bad) +
           R"(,"downloaded":false,"error":"更新下載失敗：安裝檔 SHA-256 驗證失敗。"})"},
      {"POST", "/api/version/download", manifest("macos", "2.4.0", digest), 200,
       R"({"success":true,"has_update":true,"current_version":"2.3.17","supported":true,)" +
           release("2.4.0", digest) + R"(,"downloaded":true,"installer_path":")" + installer +
           R"("})"},
  };
  for (const auto& c : cases) {
    // The server handler reads manifest_ at request time, so setting it here decides what this
    // case's request sees.
    manifest_ = c.manifest;
    const auto res = request(c.method, c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.body);
  }
  // After the successful case, the installer on disk holds exactly the bytes the server sent.
  EXPECT_EQ(test::read_text(installer), installer_);
}

}  // namespace
}  // namespace tarvolo
