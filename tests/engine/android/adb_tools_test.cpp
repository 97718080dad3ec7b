/*
 * Tests for finding and running adb. They cover the search order of `_find_adb` and the source
 * label it prints, how it trusts a cached path, the install places for each platform, how
 * `run_adb` passes arguments and returns outputs, time-outs, and which error types are thrown.
 * `SearchFixture` points every search place and PATH into one temp folder, and its destructor
 * resets the search places and the download settings. This gives each test that uses it an
 * isolated search. Inside one test, `reset_cached_adb_path` must be called between searches,
 * because a cached path that still exists is returned without searching again.
 */
#include "engine/android/adb_tools.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/process.h"
#include "engine/android/platform_tools_download.h"
#include "fakes/fake_adb.h"
#include "test_support.h"

namespace tarvolo {
namespace {

namespace fs = std::filesystem;
using test::FakeAdb;
using test::FakeAdbRule;
using test::ScopedEnv;
using test::TempDir;

// A transport that fails at once, so a missing adb never reaches the network.
class RefusingTransport : public HttpGetTransport {
 public:
  // Counts every call and throws before the handler is used, so a download fails on its first
  // request and `calls` tells how many attempts were made.
  void get(const std::string&, const std::vector<std::pair<std::string, std::string>>&,
           std::chrono::seconds, HttpStreamHandler&) override {
    ++calls;
    throw PlatformToolsDownloadError("connection refused");
  }
  int calls = 0;
};

// Creates the parent folders first, because the platform-tools subfolders don't exist in the temp
// dir. It then replaces the permissions with owner read, write and execute, so the script passes
// as a runnable adb.
void make_executable(const fs::path& path) {
  fs::create_directories(path.parent_path());
  test::write_text(path, "#!/bin/sh\necho fake\n");
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

// Search places inside a temp folder; PATH is pointed there too.
struct SearchFixture {
  TempDir temp;
  fs::path user = temp.path() / "user-tools";
  fs::path resource = temp.path() / "resource-tools";
  fs::path path_dir = temp.path() / "bin";
  fs::path install = temp.path() / "sdk" / "platform-tools" / "adb";
  // ScopedEnv replaces PATH for the fixture's lifetime, so the PATH step of the search sees only
  // `path_dir`. `temp` is declared first, so it is built before the paths derived from it.
  ScopedEnv path_env{"PATH", path_dir.string()};

  SearchFixture() {
    AdbSearchPlaces places;
    places.user_tools_dir = user;
    places.resource_tools_dir = resource;
    places.search_path = true;
    // The first install place never exists, so the search must pass over a missing candidate
    // before it reaches `install`.
    places.install_places = {temp.path() / "missing" / "adb", install};
    set_adb_search_places(places);
  }
  // Both globals are reset here because the search places are always set and some tests also set
  // download settings.
  ~SearchFixture() {
    set_adb_search_places(std::nullopt);
    set_platform_tools_download_settings(std::nullopt);
  }
};

// Captures stdout around one `_find_adb` call, so a test can check both the path and the line
// printed for it. The path goes out through the pointer because the return value is the captured
// text.
std::string find_and_capture(std::optional<fs::path>* found) {
  testing::internal::CaptureStdout();
  *found = _find_adb();
  return testing::internal::GetCapturedStdout();
}

TEST(FindAdb, FollowsTheSearchOrderAndNamesTheSource) {
  SearchFixture f;
  // Highest priority first, each paired with the source label its console line should show.
  const std::vector<std::pair<fs::path, std::string>> order = {
      {f.user / "platform-tools" / "adb", "自帶"},
      {f.user / "adb", "自帶"},
      {f.resource / "platform-tools" / "adb", "自帶"},
      {f.resource / "adb", "自帶"},
      {f.path_dir / "adb", "PATH"},
      {f.install, "系統"}};
  // All six candidates exist together, so each pass of the next loop finds the best one still
  // left.
  for (const auto& [path, kind] : order) make_executable(path);

  for (const auto& [path, kind] : order) {
    // Without this reset, the previous hit is still cached and still exists, and it would be
    // returned with no new search and no console line.
    reset_cached_adb_path();
    std::optional<fs::path> found;
    const std::string console = find_and_capture(&found);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, path);
    EXPECT_EQ(console, "  ✅ ADB (" + kind + "): " + path.string() + "\n");
    fs::remove(path);  // the next one in line must win now
  }
  // Every candidate has been removed, so the search finds nothing and prints nothing.
  reset_cached_adb_path();
  std::optional<fs::path> found;
  EXPECT_EQ(find_and_capture(&found), "");
  EXPECT_FALSE(found.has_value());
}

TEST(FindAdb, SkipsFilesThatCannotRunAndFolders) {
  SearchFixture f;
  fs::create_directories(f.user / "platform-tools" / "adb");  // a folder named adb
  // This file has no execute bit, so it is skipped like the folder above. That leaves the resource
  // copy as the first runnable candidate.
  test::write_text(f.user / "adb", "not executable");
  fs::permissions(f.user / "adb", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  make_executable(f.resource / "adb");
  EXPECT_EQ(_find_adb(), f.resource / "adb");
}

TEST(FindAdb, CachedPathIsTrustedOnlyWhileItExists) {
  SearchFixture f;
  make_executable(f.path_dir / "adb");
  // Only the PATH copy exists, so it is found and cached.
  EXPECT_EQ(_find_adb(), f.path_dir / "adb");

  // A cached hit is returned without a new search (and without a console line).
  make_executable(f.user / "adb");
  std::optional<fs::path> found;
  EXPECT_EQ(find_and_capture(&found), "");
  EXPECT_EQ(found, f.path_dir / "adb");

  // Once deleted, the search starts again from the shipped candidates.
  fs::remove(f.path_dir / "adb");
  EXPECT_EQ(_find_adb(), f.user / "adb");
}

TEST(FindAdb, UsualInstallPlaces) {
  // On linux, the result is four fixed entries built from the last argument as the home folder, in
  // this order.
  EXPECT_EQ(
      adb_install_places_for("linux", std::nullopt, std::nullopt, "/home/u"),
      (std::vector<fs::path>{"/home/u/Library/Android/sdk/platform-tools/adb", "/usr/local/bin/adb",
                             "/opt/homebrew/bin/adb", "/home/u/Android/Sdk/platform-tools/adb"}));
  // On win32, the third argument supplies the user folder for the second entry. Only the first two
  // of the six entries are checked.
  const auto windows = adb_install_places_for("win32", std::nullopt, "/Users/u", "/ignored");
  ASSERT_EQ(windows.size(), 6u);
  // An unset LOCALAPPDATA counts as empty text and leaves a relative path.
  EXPECT_TRUE(windows[0].is_relative());
  EXPECT_EQ(windows[0].filename(), "adb.exe");
  EXPECT_EQ(windows[1], fs::path("/Users/u") / "AppData" / "Local" / "Android" / "Sdk" /
                            "platform-tools" / "adb.exe");
  EXPECT_EQ(adb_executable_name(true), "adb.exe");
  EXPECT_EQ(adb_executable_name(false), "adb");
}

TEST(RunAdb, PassesEveryArgumentWholeAndReturnsTheOutputs) {
  FakeAdb adb;
  // The first rule returns exit 3 with two stdout lines and one stderr line. The catch-all after
  // it answers anything else with exit 0 and no output, so a command that fails to match would
  // show up as exit 0.
  adb.set_scenario(
      {{"-s emulator-5554 shell echo *", 3, "line one\nline two", "warned"}, {"*", 0, "", ""}});
  // Spaces, a semicolon, a command substitution and an empty string. The fake records its argv, so
  // equality proves each value reached adb as one unexpanded argument.
  const std::vector<std::string> args = {
      "-s", "emulator-5554", "shell", "echo", "a b; rm -rf x", "$(id)", ""};
  AdbRunResult r = run_adb(args);
  EXPECT_EQ(r.exit_code, 3);
  // Each output ends with the newline the fake printed, and the result keeps it.
  EXPECT_EQ(r.out, "line one\nline two\n");
  EXPECT_EQ(r.err, "warned\n");
  ASSERT_EQ(adb.calls().size(), 1u);
  EXPECT_EQ(adb.calls()[0], args);
}

TEST(RunAdb, UnmatchedCallFailsInTheFake) {
  FakeAdb adb;
  // Only a devices rule exists, so `version` matches nothing and the fake exits 1 with its own
  // message on stderr.
  adb.set_scenario({{"devices", 0, "List of devices attached", ""}});
  AdbRunResult r = run_adb({"version"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "fake adb: no rule for: version\n");
}

TEST(RunAdb, TimeOutKillsTheChildAndThrows) {
  FakeAdb adb;
  // The fifth field keeps this reply hanging for 30 seconds, far past the 0.3-second limit given
  // to `run_adb`. Only the time-out can end the call.
  adb.set_scenario({{"shell *", 0, "partial", "", 30}});
  const auto start = std::chrono::steady_clock::now();
  try {
    (void)run_adb({"shell", "getprop"}, 0.3);
    FAIL() << "no time-out";
  } catch (const AdbTimeoutError& e) {
    // The error message names the command as `adb` followed by its arguments.
    EXPECT_NE(std::string(e.what()).find("adb shell getprop"), std::string::npos) << e.what();
  }
  // Under 3 seconds means the call returned near its limit instead of waiting for the child.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The hanging child (now `sleep 30`) is gone: nothing of ours still holds the fake open.
  ProcessResult ps = run_process({"pgrep", "-f", "sleep 30", "-P", std::to_string(::getpid())});
  EXPECT_TRUE(ps.out.empty()) << ps.out;
}

TEST(RunAdb, MissingAdbThrowsTheInstallHintAfterOneDownloadAttempt) {
  SearchFixture f;
  // Held as a shared pointer, so the test can still read `calls` after handing it to the settings.
  auto transport = std::make_shared<RefusingTransport>();
  PlatformToolsDownloadSettings settings;
  settings.transport = transport;
  set_platform_tools_download_settings(settings);

  testing::internal::CaptureStdout();
  try {
    (void)run_adb({"devices"});
    // ADD_FAILURE instead of FAIL, so the test goes on and ends the stdout capture below.
    ADD_FAILURE() << "adb was found";
  } catch (const AdbNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()),
              "ADB 未安裝。\n"
              "  Windows: 請從 https://developer.android.com/tools/releases/platform-tools 下載\n"
              "  Mac: brew install android-platform-tools 或手動下載\n"
              "  或將 platform-tools 放到 app 根目錄的 tools/ 資料夾");
  }
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("  ⚠️  ADB 未找到，嘗試自動下載...\n"), std::string::npos)
      << console;
  EXPECT_NE(console.find("  ❌ 下載失敗: connection refused\n"), std::string::npos) << console;
  // One download attempt per missing-adb run.
  EXPECT_EQ(transport->calls, 1);
  // No failure is remembered: the next run tries again.
  testing::internal::CaptureStdout();
  EXPECT_THROW((void)_ensure_adb(), AdbNotFoundError);
  // Read only to end the capture; the text is not checked.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(transport->calls, 2);
  // AdbNotFoundError is an AdbError, so one catch can take every adb failure.
  EXPECT_TRUE((std::is_base_of_v<AdbError, AdbNotFoundError>));
  EXPECT_TRUE((std::is_base_of_v<AdbError, AdbTimeoutError>));
}

TEST(RunAdb, StartFailureIsAnAdbError) {
  SearchFixture f;
  // Executable bit set, but no interpreter behind the #! line.
  fs::create_directories(f.user);
  // The execute bit lets the file pass the search, but starting it fails. `run_adb` must report
  // that as a plain AdbError.
  test::write_text(f.user / "adb", "#!/nonexistent/interpreter\n");
  fs::permissions(f.user / "adb", fs::perms::owner_all, fs::perm_options::replace);
  testing::internal::CaptureStdout();
  try {
    (void)run_adb({"devices"});
    ADD_FAILURE() << "started";
  } catch (const AdbNotFoundError&) {
    ADD_FAILURE() << "wrong error type";
  } catch (const AdbError& e) {
    EXPECT_NE(std::string(e.what()).find("無法執行 adb"), std::string::npos) << e.what();
  }
  testing::internal::GetCapturedStdout();
}

// Debian's adb with no phone attached, on a server port of its own so no other
// adb server on this machine is touched; the server is ended afterwards.
TEST(RunAdbRealTool, DevicesListsOnlyTheHeader) {
  const fs::path real = "/usr/bin/adb";
  if (!fs::exists(real)) GTEST_SKIP() << "adb is not installed (scripts/setup installs it)";
  TempDir temp;
  AdbSearchPlaces places;
  places.user_tools_dir = temp.path() / "none";
  places.resource_tools_dir = temp.path() / "none";
  // Both tool folders are missing and PATH is off, so only `/usr/bin/adb` can be found.
  places.search_path = false;
  places.install_places = {real};
  set_adb_search_places(places);
  // The port stays in 20000–39999. For example, pid 45123 gives 20000 + 5123 = 25123.
  ScopedEnv port("ANDROID_ADB_SERVER_PORT", std::to_string(20000 + ::getpid() % 20000));
  ScopedEnv home("HOME", temp.path().string());  // adb keeps its keys under $HOME/.android

  // Whatever happens below, the server this test starts is ended.
  struct KillServer {
    ~KillServer() {
      ProcessOptions options;
      options.timeout = std::chrono::seconds(10);
      // Runs `kill-server` directly instead of through `run_adb`, records whether it succeeded,
      // then resets the search places.
      stopped = run_process({"/usr/bin/adb", "kill-server"}, options).ok();
      set_adb_search_places(std::nullopt);
    }
    // A reference, so the result outlives the guard and can be checked after its scope.
    bool& stopped;
  };
  bool stopped = false;
  AdbRunResult r;
  {
    KillServer guard{stopped};
    // The first run starts an adb server on the private port, with a 20-second limit.
    r = run_adb({"devices", "-l"}, 20);
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A header line followed by one empty line, because no device is attached.
  EXPECT_EQ(r.out, "List of devices attached\n\n");
}

}  // namespace
}  // namespace tarvolo
