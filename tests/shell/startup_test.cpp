#include "shell/startup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "api/app.h"
#include "common/process.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;

// Holds a listening socket on 127.0.0.1.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A base port whose next three ports are free right now.
int free_block() {
  for (int base = 41000; base < 60000; base += 7) {
    PortHolder a(base), b(base + 1), c(base + 2);
    if (a.ok() && b.ok() && c.ok()) return base;
  }
  return -1;
}

TEST(FindFreePort, SkipsOccupiedPorts) {
  const int base = free_block();
  ASSERT_GT(base, 0);
  PortHolder first(base), second(base + 1);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(find_free_port(base), base + 2);
}

TEST(FindFreePort, ReportsTheRangeWhenAllTaken) {
  // Ports below 1024 need privileges we do not have... unless we are root, so
  // use a range we fill ourselves.
  const int base = 45100;
  std::vector<std::unique_ptr<PortHolder>> holders;
  for (int p = base; p < base + 100; ++p) {
    holders.push_back(std::make_unique<PortHolder>(p));
    if (!holders.back()->ok()) GTEST_SKIP() << "port " << p << " busy on this machine";
  }
  try {
    (void)find_free_port(base);
    FAIL();
  } catch (const StartupError& e) {
    EXPECT_STREQ(e.what(), "找不到可用的本機連接埠（已檢查 45100-45199）。");
  }
}

TEST(EntryArguments, UpdateApplierForm) {
  auto args = [](std::vector<std::string> rest) {
    std::vector<std::string> argv = {"tarvolo", "--apply-macos-update"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  };
  auto ok = parse_entry_arguments(
      args({"/tmp/a.dmg", "/Applications/Tarvolo.app", "123", "2.4.0", "ab12", "4096"}));
  EXPECT_EQ(ok.mode, EntryMode::apply_update);
  EXPECT_EQ(ok.apply.parent_pid, 123);
  EXPECT_EQ(ok.apply.size, 4096);
  EXPECT_EQ(ok.apply.target_bundle, "/Applications/Tarvolo.app");
  EXPECT_EQ(parse_entry_arguments(args({"d", "t", "123", "v", "s", "12a"})).mode,
            EntryMode::bad_apply_arguments);
  EXPECT_EQ(parse_entry_arguments(args({"d", "t", "x", "v", "s", "1"})).mode,
            EntryMode::bad_apply_arguments);
  EXPECT_EQ(parse_entry_arguments(args({"d", "t", " 7 ", "v", "s", "+1"})).mode,
            EntryMode::apply_update);
  // Seven or nine entries are a normal start.
  EXPECT_EQ(parse_entry_arguments(args({"d", "t", "1", "v", "s"})).mode, EntryMode::normal);
  EXPECT_EQ(parse_entry_arguments(args({"d", "t", "1", "v", "s", "1", "x"})).mode,
            EntryMode::normal);
  EXPECT_EQ(parse_entry_arguments({"tarvolo"}).mode, EntryMode::normal);
  EXPECT_EQ(parse_entry_arguments({"tarvolo", "x", "d", "t", "1", "v", "s", "1"}).mode,
            EntryMode::normal);
  for (const char* bad : {"", "-", "1.0", "1e3", "0x10", "99999999999999999999"})
    EXPECT_FALSE(parse_decimal_integer(bad).has_value()) << bad;
}

TEST(DiskImage, OnlyPackagedMacRunsFromVolumes) {
  EXPECT_TRUE(running_from_macos_disk_image_for(
      "darwin", true, "/Volumes/Tarvolo/Tarvolo.app/Contents/MacOS/Tarvolo"));
  EXPECT_TRUE(running_from_macos_disk_image_for("darwin", true, "/Volumes"));
  EXPECT_FALSE(running_from_macos_disk_image_for(
      "darwin", true, "/Applications/Tarvolo.app/Contents/MacOS/Tarvolo"));
  EXPECT_FALSE(running_from_macos_disk_image_for("darwin", true, "/VolumesX/app"));
  EXPECT_FALSE(running_from_macos_disk_image_for("darwin", false, "/Volumes/Tarvolo/app"));
  EXPECT_FALSE(running_from_macos_disk_image_for("linux", true, "/Volumes/Tarvolo/app"));
  EXPECT_FALSE(running_from_macos_disk_image());
}

TEST(DiskImage, InstallAlertRunsOsascriptAndReportsFailure) {
  test::TempDir dir;
  const auto log = dir.path() / "argv.log";
  test::write_text(dir.path() / "osascript",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log.string() +
                       "'\necho 'execution error' >&2\nexit 1\n");
  std::filesystem::permissions(dir.path() / "osascript", std::filesystem::perms::owner_all);
  test::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  testing::internal::CaptureStdout();
  show_macos_install_required();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "無法顯示安裝提示：execution error\n");
  const std::string argv = test::read_text(log);
  EXPECT_EQ(argv, "-e\n" + macos_install_alert_script() + "\n");
  EXPECT_EQ(
      macos_install_alert_script().rfind(
          "display alert \"請先安裝 Tarvolo\" message \"請先將 Tarvolo 拖到 Applications，再從「應用程式」開啟。",
          0),
      0u);
  EXPECT_NE(
      macos_install_alert_script().find("\" as critical buttons {\"好\"} default button \"好\""),
      std::string::npos);
}

TEST(Readiness, StoredErrorFailsAtOnce) {
  StartupRecord record;
  record.set_error("OSError: boom");
  const auto start = std::chrono::steady_clock::now();
  try {
    wait_until_ready(1, record);
    FAIL();
  } catch (const StartupError& e) {
    EXPECT_STREQ(e.what(), "Tarvolo 本機服務啟動失敗：OSError: boom");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Readiness, ServerThreadReportsBindFailure) {
  const int base = free_block();
  ASSERT_GT(base, 0);
  PortHolder taken(base);
  auto record = std::make_shared<StartupRecord>();
  std::thread server([&] { run_server_thread(base, record, [] { return api::ApiApp::load(); }); });
  server.join();
  ASSERT_TRUE(record->error().has_value());
  EXPECT_NE(record->error()->find(std::to_string(base)), std::string::npos) << *record->error();
  EXPECT_THROW(wait_until_ready(base, *record), StartupError);
}

TEST(Readiness, ErrorStatusIsNotReadyAndTimesOut) {
  // A server whose /healthz answers 403 never counts as ready.
  httplib::Server refusing;
  refusing.Get("/healthz",
               [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  const int port = refusing.bind_to_any_port("127.0.0.1");
  std::thread t([&] { refusing.listen_after_bind(); });
  while (!refusing.is_running()) std::this_thread::sleep_for(1ms);
  StartupRecord record;
  ReadinessOptions options;
  options.attempts = 3;
  options.pause = 1ms;
  try {
    wait_until_ready(port, record, options);
    FAIL();
  } catch (const StartupError& e) {
    EXPECT_STREQ(e.what(), "Tarvolo 本機服務啟動逾時（30 秒），請重新開啟應用程式。");
  }
  refusing.stop();
  t.join();
}

TEST(Readiness, RealServerBecomesReady) {
  const int base = free_block();
  ASSERT_GT(base, 0);
  auto record = std::make_shared<StartupRecord>();
  std::thread server([&] { run_server_thread(base, record, [] { return api::ApiApp::load(); }); });
  wait_until_ready(base, *record);
  ASSERT_TRUE(record->server());
  record->server()->stop();
  server.join();
  EXPECT_FALSE(record->error().has_value());
}

TEST(Readiness, ClosedRecordStartsNoServerAndHandsTheServerOutOnce) {
  const int base = free_block();
  ASSERT_GT(base, 0);
  auto closed = std::make_shared<StartupRecord>();
  EXPECT_EQ(closed->close(), nullptr);
  // Returns instead of serving: nobody would stop that server any more.
  run_server_thread(base, closed, [] { return api::ApiApp::load(); });
  EXPECT_FALSE(closed->server());
  EXPECT_FALSE(closed->error().has_value());

  auto record = std::make_shared<StartupRecord>();
  std::thread server([&] { run_server_thread(base, record, [] { return api::ApiApp::load(); }); });
  wait_until_ready(base, *record);
  auto taken = record->close();
  ASSERT_TRUE(taken);
  EXPECT_EQ(record->close(), nullptr);  // stopped once only
  taken->stop();
  server.join();
}

// The application binary itself: exit codes of the entry's modes.
TEST(ApplicationBinary, UpdateApplierExitCodes) {
  test::TempDir data;
  ProcessOptions options;
  options.timeout = 20s;
  options.env = {{"XDG_DATA_HOME", data.path().string()}};
  auto bad = run_process(
      {tarvolo::test::app_binary(), "--apply-macos-update", "d", "t", "1", "v", "s", "12a"},
      options);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(bad.out.empty());
  auto valid = run_process(
      {tarvolo::test::app_binary(), "--apply-macos-update", "d", "t", "1", "v", "s", "12"},
      options);
  EXPECT_EQ(valid.exit_code, 1);
  EXPECT_FALSE(valid.out.empty());
}

TEST(ApplicationBinary, BrowserFallbackWithoutDisplay) {
  test::TempDir dir;
  const auto log = dir.path() / "opened.log";
  test::write_text(dir.path() / "xdg-open",
                   "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
  std::filesystem::permissions(dir.path() / "xdg-open", std::filesystem::perms::owner_all);
  std::string error;
  ChildProcess::StartOptions start;
  start.stdin_pipe = false;
  start.env = {{"PATH", dir.path().string() + ":/usr/bin:/bin"},
               {"DISPLAY", ""},
               {"WAYLAND_DISPLAY", ""},
               {"XDG_DATA_HOME", (dir.path() / "data").string()}};
  auto app = ChildProcess::start({tarvolo::test::app_binary()}, start, &error);
  ASSERT_TRUE(app) << error;
  // The fallback opens the base address once the server answers.
  // The fake writes its line in one go; wait for the whole line.
  std::string url;
  for (int i = 0; i < 300 && url.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    url = std::filesystem::exists(log) ? test::read_text(log) : "";
  }
  ASSERT_NE(url.find('\n'), std::string::npos);
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const int port = std::stoi(url.substr(17));
  httplib::Client client("127.0.0.1", port);
  auto health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data" / "tarvolo" / "updates"));
  ::kill(app->pid(), SIGINT);
  EXPECT_EQ(app->wait(10s), 0);
}

}  // namespace
}  // namespace tarvolo
