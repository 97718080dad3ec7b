#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "common/process.h"
#include "data/desktop_updater.h"
#include "fakes/fake_system_programs.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using test::FakeSystemPrograms;
using test::read_text;
using test::TempDir;
using test::write_text;

// An updates folder with one recorded installer, and a host whose every
// outward call is recorded instead of made.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()) / "updates";
    fs::create_directories(root_);
    host_.programs = fakes_.programs();
    host_.pid = 4242;
    host_.shell_open = [this](const fs::path& p) { opened_.push_back(p.string()); };
    host_.launch_detached = [this](const std::vector<std::string>& argv) { launched_ = argv; };
  }

  // Writes an installer and a ready.json that describes it.
  fs::path record(const std::string& name, const std::string& content = "installer bytes") {
    const fs::path installer = root_ / name;
    write_text(installer, content);
    const FileDigest d = _sha256_file(installer);
    write_text(root_ / "ready.json", Json{{"path", installer.string()},
                                          {"sha256", d.sha256},
                                          {"size", d.size},
                                          {"version", "2.4.0"}}
                                         .dump());
    return installer;
  }
  InstallerLaunch install() { return install_ready_update_in(root_, host_); }
  static std::string error(const InstallerLaunch& result) { return result.error; }

  TempDir dir_;
  fs::path root_;
  FakeSystemPrograms fakes_{dir_.path() / "fakes"};
  InstallHost host_;
  std::vector<std::string> opened_;
  std::vector<std::string> launched_;
};

constexpr const char* PREFIX = "無法開啟更新安裝程式：";

TEST(Sha256File, DigestsAndLimits) {
  TempDir dir;
  write_text(dir.path() / "abc", "abc");
  const FileDigest d = _sha256_file(dir.path() / "abc");
  EXPECT_EQ(d.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d.size, 3u);
  try {
    (void)_sha256_file(dir.path() / "missing");
    FAIL();
  } catch (const DesktopUpdateError& e) {
    EXPECT_EQ(std::string(e.what()), "無法讀取安裝檔：" + (dir.path() / "missing").string());
  }
  // Just over the cap (a small one here): refused; exactly at it: read.
  { std::ofstream(dir.path() / "big"); }
  fs::resize_file(dir.path() / "big", 3 * HASH_CHUNK_BYTES + 1);
  try {
    (void)_sha256_file(dir.path() / "big", 3 * HASH_CHUNK_BYTES);
    FAIL();
  } catch (const DesktopUpdateError& e) {
    EXPECT_EQ(std::string(e.what()), "安裝檔超過允許的大小上限。");
  }
  EXPECT_EQ(_sha256_file(dir.path() / "big", 3 * HASH_CHUNK_BYTES + 1).size,
            3 * HASH_CHUNK_BYTES + 1);
}

TEST_F(InstallTest, RecordedInstallerMustLieDirectlyInUpdatesAndMatch) {
  host_.platform = "win32";
  const fs::path installer = record("Tarvolo-2.4.0.exe");
  const std::string original = read_text(root_ / "ready.json");
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* message;
  };
  const Case cases[] = {
      {"outside updates",
       [&] {
         fs::copy_file(installer, dir_.path() / "Tarvolo-2.4.0.exe",
                       fs::copy_options::overwrite_existing);
         Json r = Json::parse(original);
         r["path"] = (dir_.path() / "Tarvolo-2.4.0.exe").string();
         write_text(root_ / "ready.json", r.dump());
       },
       "找不到已驗證的更新安裝檔。"},
      {"in a sub-folder",
       [&] {
         fs::create_directories(root_ / "sub");
         fs::copy_file(installer, root_ / "sub" / "Tarvolo-2.4.0.exe",
                       fs::copy_options::overwrite_existing);
         Json r = Json::parse(original);
         r["path"] = (root_ / "sub" / "Tarvolo-2.4.0.exe").string();
         write_text(root_ / "ready.json", r.dump());
       },
       "找不到已驗證的更新安裝檔。"},
      {"through a link that leaves updates",
       [&] {
         fs::copy_file(installer, dir_.path() / "elsewhere.exe",
                       fs::copy_options::overwrite_existing);
         fs::remove(root_ / "link.exe");
         fs::create_symlink(dir_.path() / "elsewhere.exe", root_ / "link.exe");
         Json r = Json::parse(original);
         r["path"] = (root_ / "link.exe").string();
         write_text(root_ / "ready.json", r.dump());
       },
       "找不到已驗證的更新安裝檔。"},
      {"missing file", [&] { fs::remove(installer); }, "找不到已驗證的更新安裝檔。"},
      {"no ready.json", [&] { fs::remove(root_ / "ready.json"); }, "找不到已驗證的更新安裝檔。"},
      {"ready.json not JSON", [&] { write_text(root_ / "ready.json", "{"); },
       "更新狀態檔格式無效。"},
      {"size of the wrong type",
       [&] {
         Json r = Json::parse(original);
         r["size"] = "15";
         write_text(root_ / "ready.json", r.dump());
       },
       "更新狀態檔格式無效。"},
      {"one byte changed", [&] { write_text(installer, "installer bytez"); },
       "安裝前完整性複查失敗。"},
      {"one byte longer", [&] { write_text(installer, "installer bytes!"); },
       "安裝前完整性複查失敗。"},
      {"one byte shorter", [&] { write_text(installer, "installer byte"); },
       "安裝前完整性複查失敗。"},
  };
  for (const auto& c : cases) {
    write_text(installer, "installer bytes");
    write_text(root_ / "ready.json", original);
    c.change();
    EXPECT_EQ(install(), (InstallerLaunch{false, false, "", std::string(PREFIX) + c.message}))
        << c.what;
  }
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(fs::exists(fakes_.control() / "powershell_args"))
      << "nothing ran before the checks passed";
}

TEST_F(InstallTest, InstallerMustSuitThePlatform) {
  const std::tuple<const char*, const char*, bool, const char*> cases[] = {
      {"win32", "Tarvolo-2.4.0.dmg", true, "這個安裝檔不適用於目前作業系統。"},
      {"darwin", "Tarvolo-2.4.0.exe", true, "這個安裝檔不適用於目前作業系統。"},
      {"linux", "Tarvolo-2.4.0.exe", true, "這個安裝檔不適用於目前作業系統。"},
      {"darwin", "Tarvolo-2.4.0.dmg", false, "只有已安裝的正式版 App 能執行原位更新。"},
      {"darwin", "Tarvolo-2.4.0.DMG", true, "目前不是從已安裝的 macOS App 啟動，無法原位更新。"},
  };
  host_.executable = dir_.path() / "bin" / "tarvolo";
  for (const auto& [platform, name, packaged, message] : cases) {
    host_.platform = platform;
    host_.packaged = packaged;
    fs::remove_all(root_);
    fs::create_directories(root_);
    record(name);
    EXPECT_EQ(error(install()), std::string(PREFIX) + message) << platform << " " << name;
  }
  EXPECT_TRUE(launched_.empty());
  EXPECT_TRUE(opened_.empty());
}

TEST_F(InstallTest, MacOSStartsTheUpdateProcessWithTheRecordedValues) {
  host_.platform = "darwin";
  host_.packaged = true;
  const fs::path app = fs::canonical(dir_.path()) / "Applications" / "Tarvolo.app";
  test::make_fake_app(app, "2.3.17");
  host_.executable = app / "Contents" / "MacOS" / "Tarvolo";
  const fs::path installer = record("Tarvolo-2.4.0.dmg");
  const FileDigest d = _sha256_file(installer);
  EXPECT_EQ(install(), (InstallerLaunch{true, true, installer.string(), ""}));
  EXPECT_EQ(launched_, (std::vector<std::string>{host_.executable.string(), "--apply-macos-update",
                                                 installer.string(), app.string(), "4242", "2.4.0",
                                                 d.sha256, std::to_string(d.size)}));
}

TEST_F(InstallTest, DetachedLaunchStartsTheProgramInItsOwnSession) {
  // The real launcher: the child reports its session id and open descriptors.
  const fs::path out = dir_.path() / "child.txt";
  write_text(dir_.path() / "child.sh",
             "#!/bin/sh\n{ cut -d' ' -f6 /proc/$$/stat; ls /proc/self/fd; } > '" + out.string() +
                 ".tmp'; mv '" + out.string() + ".tmp' '" + out.string() + "'\n");
  ::chmod((dir_.path() / "child.sh").c_str(), 0755);
  InstallHost::current().launch_detached({(dir_.path() / "child.sh").string()});
  for (int i = 0; i < 500 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::istringstream lines(read_text(out));
  long sid = 0;
  lines >> sid;
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
  std::vector<int> fds;
  for (int fd; lines >> fd;) fds.push_back(fd);
  // 0-2 and the one ls itself opens to list the folder.
  EXPECT_LE(fds.size(), 4u);
  for (int fd : fds) EXPECT_LE(fd, 3);
}

TEST_F(InstallTest, WindowsChecksTheSignatureThenOpensTheInstaller) {
  host_.platform = "win32";
  host_.system_root = "D:\\Win";
  const fs::path installer = record("Tarvolo-2.4.0.EXE");
  const std::string valid =
      R"({"Status":"Valid","Subject":"CN=Tarvolo, O=Tarvolo Ltd, C=TW","Thumbprint":"ab12"})";
  struct Case {
    std::string out, err;
    int exit;
    std::string message;  // empty: launched
  };
  const std::string long_err(300, 'e');
  const Case cases[] = {
      {valid, "", 0, ""},
      {"\xEF\xBB\xBF" + valid, "", 0, ""},
      {R"({"Status":"Valid","Subject":"O=X,  cn= TARVOLO ,C=TW","Thumbprint":"1"})", "", 0, ""},
      {R"({"Status":"NotSigned","Subject":null,"Thumbprint":null})", "", 0,
       "Windows 安裝檔沒有有效簽章（NotSigned）。"},
      {R"({"Subject":"CN=Tarvolo","Thumbprint":"1"})", "", 0,
       "Windows 安裝檔沒有有效簽章（Unknown）。"},
      {R"({"Status":"Valid","Subject":"CN=Tarvolo","Thumbprint":""})", "", 0,
       "Windows 安裝檔沒有有效簽章（Valid）。"},
      {R"({"Status":"Valid","Subject":"CN=Someone Else, O=Tarvolo","Thumbprint":"1"})", "", 0,
       "Windows 安裝檔的簽署者不是 Tarvolo 發行者。"},
      {R"({"Status":"Valid","Subject":"OU=CN=Tarvolo","Thumbprint":"1"})", "", 0,
       "Windows 安裝檔的簽署者不是 Tarvolo 發行者。"},
      {"[1]", "", 0, "Windows 安裝檔簽章回應格式無效。"},
      {"not json", "", 0, "Windows 安裝檔簽章回應格式無效。"},
      {"{\"Status\":\"\xff\"}", "", 0, "無法驗證 Windows 安裝檔簽章。"},
      {"", "  Get-AuthenticodeSignature : denied \n", 1,
       "Windows 安裝檔簽章驗證失敗：Get-AuthenticodeSignature : denied"},
      {"", "", 5, "Windows 安裝檔簽章驗證失敗：PowerShell error"},
      {"", long_err, 1, "Windows 安裝檔簽章驗證失敗：" + long_err.substr(0, 240)},
  };
  for (const auto& c : cases) {
    opened_.clear();
    fakes_.set("powershell_out", c.out);
    fakes_.set("powershell_err", c.err);
    fakes_.set("powershell_exit", std::to_string(c.exit));
    const InstallerLaunch result = install();
    if (c.message.empty()) {
      EXPECT_EQ(result, (InstallerLaunch{true, false, installer.string(), ""})) << c.out;
      EXPECT_EQ(opened_, std::vector<std::string>{installer.string()});
    } else {
      EXPECT_EQ(error(result), PREFIX + c.message) << c.out;
      EXPECT_TRUE(opened_.empty()) << c.out;
    }
  }
  EXPECT_EQ(fakes_.get("powershell_args"),
            "-NoProfile\n-NonInteractive\n-ExecutionPolicy\nBypass\n-Command\n" +
                authenticode_script() + "\n" + installer.string() + "\n");
  EXPECT_EQ(fakes_.get("powershell_modules"),
            "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\Modules");

  fs::remove(host_.programs.powershell);
  EXPECT_EQ(error(install()), std::string(PREFIX) + "無法驗證 Windows 安裝檔簽章。");
}

// ---- the macOS update process ---------------------------------------------

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    target_ = base_ / "Applications" / "Tarvolo.app";
    test::make_fake_app(target_, "2.3.17");
    test::make_fake_app(fakes_.mount_point() / "Tarvolo.app", "2.4.0");
    dmg_ = base_ / "updates" / "Tarvolo-2.4.0.dmg";
    fs::create_directories(dmg_.parent_path());
    write_text(dmg_, "disk image");
    digest_ = _sha256_file(dmg_);
    context_.programs = fakes_.programs();
    context_.updates_dir = base_ / "updates";
    context_.wait_poll = std::chrono::milliseconds(5);
    context_.wait_timeout = std::chrono::milliseconds(400);
  }

  int apply(const std::string& version = "2.4.0") {
    return apply_macos_update(dmg_.string(), target_.string(), gone_pid(), version, digest_.sha256,
                              static_cast<long long>(digest_.size), context_);
  }
  // A process id that no longer exists.
  static long long gone_pid() {
    auto child = ChildProcess::start(
        {"true"}, {.stdin_pipe = false, .new_session = false, .env = {}}, nullptr);
    const pid_t pid = child->pid();
    (void)child->wait(std::chrono::seconds(5));
    return pid;
  }
  std::string log() const { return read_text(base_ / "updates" / "install.log"); }
  std::vector<std::string> applications() const { return test::list_dir(target_.parent_path()); }
  std::string alert() const {
    return fs::exists(fakes_.control() / "alert") ? fakes_.get("alert") : "";
  }

  TempDir dir_;
  fs::path base_, target_, dmg_;
  FakeSystemPrograms fakes_{dir_.path() / "fakes"};
  FileDigest digest_;
  ApplyContext context_;
};

TEST_F(ApplyTest, SwapsTheBundleRelaunchesAndCleansUp) {
  EXPECT_EQ(apply(), 0);
  EXPECT_EQ(test::fake_app_version(target_), "2.4.0");
  EXPECT_EQ(applications(), std::vector<std::string>{"Tarvolo.app"});
  EXPECT_EQ(log(), "success version=2.4.0\n");
  EXPECT_EQ(alert(), "");
  const std::string calls = fakes_.calls();
  const std::string mp = fakes_.mount_point().string();
  // Verified in the image, as the staging copy and at the final path; then opened; then detached.
  const std::vector<std::string> order = {
      "hdiutil attach -nobrowse -readonly -plist " + dmg_.string(),
      "codesign --verify --deep --strict --verbose=2 " + mp + "/Tarvolo.app",
      "spctl --assess --type execute --verbose=2 " + mp + "/Tarvolo.app",
      "ditto " + mp + "/Tarvolo.app " + target_.parent_path().string() + "/.Tarvolo.update-",
      "codesign -dv --verbose=4 " + target_.parent_path().string() + "/.Tarvolo.update-",
      "codesign -dv --verbose=4 " + target_.string(),
      "open " + target_.string(),
      "hdiutil detach " + mp};
  std::size_t at = 0;
  for (const auto& step : order) {
    const std::size_t found = calls.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << "\nin:\n" << calls;
    at = found + step.size();
  }
}

TEST_F(ApplyTest, FailuresReportAndLeaveTheInstalledBundle) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string message;
    bool attached;
  };
  const std::string staging_prefix = (target_.parent_path() / ".Tarvolo.update-").string();
  const Case cases[] = {
      {"image changed", [&] { write_text(dmg_, "disk imagE"); },
       "更新執行前的 DMG 完整性檢查失敗。", false},
      {"image missing", [&] { fs::remove(dmg_); }, "更新執行前的 DMG 完整性檢查失敗。", false},
      {"attach fails",
       [&] {
         fakes_.set("attach_output", "");
         fs::remove(fakes_.programs().hdiutil);
       },
       "掛載更新映像失敗：", false},
      {"attach output not a plist", [&] { fakes_.set("attach_output", "garbage"); },
       "DMG 掛載資訊格式無效。", false},
      {"no app in the image", [&] { fs::remove_all(fakes_.mount_point() / "Tarvolo.app"); },
       "DMG 內找不到 Tarvolo.app。", true},
      {"wrong version in the image",
       [&] { test::make_fake_app(fakes_.mount_point() / "Tarvolo.app", "2.4.1"); },
       "更新 App 版本與 manifest 不符。", true},
      {"wrong bundle id",
       [&] { test::make_fake_app(fakes_.mount_point() / "Tarvolo.app", "2.4.0", "com.other"); },
       "更新 App 的 Bundle ID 不符。", true},
      {"unreadable Info.plist",
       [&] {
         write_text(fakes_.mount_point() / "Tarvolo.app" / "Contents" / "Info.plist",
                    "bplist00garbage");
       },
       "更新 App 的 Info.plist 無法讀取。", true},
      {"signature broken in the image",
       [&] { fakes_.set("codesign_fail", (fakes_.mount_point() / "Tarvolo.app").string()); },
       "macOS 程式簽章驗證失敗：" + (fakes_.mount_point() / "Tarvolo.app").string() +
           ": invalid signature (code or signature have been modified)",
       true},
      {"no TeamIdentifier line",
       [&] {
         fakes_.set("codesign_details", std::string("Identifier=") + TARVOLO_BUNDLE_ID + "\n");
       },
       "更新 App 不是由 Tarvolo 發行者簽署。", true},
      {"other signing identifier",
       [&] {
         fakes_.set("codesign_details",
                    std::string("Identifier=com.evil\nTeamIdentifier=") + TRUSTED_MACOS_TEAM_ID);
       },
       "更新 App 的簽章識別碼不符。", true},
      {"Gatekeeper refuses", [&] { fakes_.set("spctl_fail", ""); }, "Gatekeeper 驗證失敗：rejected",
       true},
  };
  for (const auto& c : cases) {
    // Fresh fakes for each case.
    fs::remove_all(fakes_.control());
    fs::create_directories(fakes_.control());
    fs::remove(fakes_.calls_log());
    test::make_fake_app(fakes_.mount_point() / "Tarvolo.app", "2.4.0");
    write_text(dmg_, "disk image");
    FakeSystemPrograms refreshed(dir_.path() / "fakes");
    c.setup();
    EXPECT_EQ(apply(), 1) << c.what;
    EXPECT_EQ(log().rfind("failed: " + c.message, 0), 0u) << c.what << ": " << log();
    EXPECT_EQ(alert().find(c.message) != std::string::npos, true) << c.what << ": " << alert();
    EXPECT_EQ(test::fake_app_version(target_), "2.3.17") << c.what;
    EXPECT_EQ(applications(), std::vector<std::string>{"Tarvolo.app"}) << c.what;
    const std::string calls = fs::exists(fakes_.calls_log()) ? fakes_.calls() : "";
    EXPECT_EQ(calls.find("hdiutil detach " + fakes_.mount_point().string()) != std::string::npos,
              c.attached)
        << c.what;
    EXPECT_EQ(calls.find("open "), std::string::npos) << c.what;
  }
}

TEST_F(ApplyTest, FailedCheckAtTheFinalPathPutsTheOldBundleBack) {
  fakes_.set("codesign_fail", target_.string());
  EXPECT_EQ(apply(), 1);
  EXPECT_EQ(test::fake_app_version(target_), "2.3.17");
  EXPECT_EQ(applications(), std::vector<std::string>{"Tarvolo.app"});
  EXPECT_EQ(log(), "failed: macOS 程式簽章驗證失敗：" + target_.string() +
                       ": invalid signature (code or signature have been modified)\n");
}

TEST_F(ApplyTest, WrongTargetNameAndParentThatStaysRefuseBeforeMounting) {
  EXPECT_EQ(
      apply_macos_update(dmg_.string(), (base_ / "Applications" / "Other.app").string(), gone_pid(),
                         "2.4.0", digest_.sha256, static_cast<long long>(digest_.size), context_),
      1);
  EXPECT_EQ(log(), "failed: 安裝目標不是 Tarvolo.app。\n");

  auto parent = ChildProcess::start({"sleep", "30"},
                                    {.stdin_pipe = false, .new_session = true, .env = {}}, nullptr);
  EXPECT_EQ(apply_macos_update(dmg_.string(), target_.string(), parent->pid(), "2.4.0",
                               digest_.sha256, static_cast<long long>(digest_.size), context_),
            1);
  EXPECT_EQ(log(), "failed: Tarvolo 未能在更新前關閉，請重新開啟後再試。\n");
  EXPECT_EQ(alert().find("Tarvolo 未能在更新前關閉") != std::string::npos, true);
  EXPECT_EQ(fs::exists(fakes_.calls_log()) ? fakes_.calls().find("hdiutil") : std::string::npos,
            std::string::npos);
  parent->terminate();
}

TEST(MacUpdateAlert, QuotesAndBackslashesSurviveAndLongMessagesAreCut) {
  EXPECT_EQ(
      macos_update_alert_script(R"(bad "name" at C:\x)"),
      R"(display alert "Tarvolo 更新未完成" message "bad \"name\" at C:\\x" as critical buttons {"好"} default button "好")");
  const std::string script = macos_update_alert_script(std::string(900, '"'));
  // 800 characters of the escaped text: 400 pairs of \" .
  std::string pairs;
  for (int i = 0; i < 400; ++i) pairs += "\\\"";
  EXPECT_NE(script.find("message \"" + pairs + "\" as critical"), std::string::npos);
}

TEST(RunChecked, MessagesNameTheActionAndTheReason) {
  const std::tuple<std::vector<std::string>, std::string> cases[] = {
      {{"/nonexistent/tool"}, "測試失敗：/nonexistent/tool: No such file or directory"},
      {{"sh", "-c", "echo out; echo ' err ' >&2; exit 3"}, "測試失敗：err"},
      {{"sh", "-c", "echo ' only out '; exit 3"}, "測試失敗：only out"},
      {{"sh", "-c", "exit 7"}, "測試失敗：exit 7"},
      {{"sh", "-c", "printf '\\377x' >&2; exit 1"}, "測試失敗：\xEF\xBF\xBDx"},
  };
  for (const auto& [argv, message] : cases) {
    try {
      (void)_run_checked(argv, "測試");
      ADD_FAILURE() << argv.back();
    } catch (const DesktopUpdateError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  try {
    (void)_run_checked({"sleep", "5"}, "測試", std::chrono::milliseconds(100));
    ADD_FAILURE();
  } catch (const DesktopUpdateError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("測試失敗：", 0), 0u);
  }
}

TEST_F(ApplyTest, TheApplicationBinaryRunsTheUpdateProcess) {
  // The real executable in its applier form, with the stand-ins in a development run.
  ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  options.env = {{"TARVOLO_DEV_SYSTEM_PROGRAMS_DIR", fakes_.bin().string()},
                 {"XDG_DATA_HOME", base_.string()}};
  const ProcessResult r = run_process(
      {tarvolo::test::app_binary(), "--apply-macos-update", dmg_.string(), target_.string(),
       std::to_string(gone_pid()), "2.4.0", digest_.sha256, std::to_string(digest_.size)},
      options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(base_ / "tarvolo" / "updates" / "install.log"), "success version=2.4.0\n");
  EXPECT_EQ(test::fake_app_version(target_), "2.4.0");

  const ProcessResult failed = run_process(
      {tarvolo::test::app_binary(), "--apply-macos-update", dmg_.string(), target_.string(),
       std::to_string(gone_pid()), "2.4.1", digest_.sha256, std::to_string(digest_.size)},
      options);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(read_text(base_ / "tarvolo" / "updates" / "install.log"),
            "failed: 更新 App 版本與 manifest 不符。\n");
}

}  // namespace
}  // namespace tarvolo
