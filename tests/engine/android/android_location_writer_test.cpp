/*
 * Tests for AndroidLocationWriter, reached through LocationSimulator. They cover how it reads and
 * grants the mock-location app-ops, tries its methods in order (a cmd location test provider, the
 * emulator's geo fix, then the Appium settings app), caches the method that worked, and undoes its
 * changes on clear. Each test scripts a FakeAdb with pattern rules; the first matching rule
 * answers, and UNEXPECTED goes last to fail any command no earlier rule covers. WriterFixture
 * attaches device R5CT and captures stdout for the whole test. Later tests cover the single adb
 * shell that carries writes, the fall-back to one-shot runs with a back-off, and how the shell
 * ends.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "engine/android/platform_tools_download.h"
#include "engine/device_manager.h"
#include "fakes/fake_adb.h"

namespace tarvolo {
namespace {

using test::FakeAdb;
using test::FakeAdbRule;
using Lines = std::vector<std::string>;

// Digits, a point and exactly one digit: "12.0".
bool one_decimal(const std::string& text) {
  // Needs a point that is not first, with exactly one character after it, and only digits and
  // points overall. "12.0" passes; "12.", "12.05" and ".5" fail.
  const auto point = text.find('.');
  return point != std::string::npos && point > 0 && point + 2 == text.size() &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
         });
}

// The shell uid reads as ignore. The shell package's read has no mode line, which the writer
// records as "default".
const FakeAdbRule UID_IGNORE = {"-s * shell appops get --uid 2000 android:mock_location", 0,
                                "Uid mode: MOCK_LOCATION: ignore", ""};
const FakeAdbRule SHELL_NO_MODE = {"-s * shell appops get com.android.shell android:mock_location",
                                   0, "No operations.", ""};
// Any app-op grant or restore succeeds silently.
const FakeAdbRule APPOPS_SET = {"-s * shell appops set *", 0, "", ""};
const FakeAdbRule CMD_LOCATION_OK = {"-s * shell cmd location providers *", 0, "", ""};
// Exit 1 with the emulator error, so geo fix fails on a phone.
const FakeAdbRule NOT_EMULATOR = {"-s * emu geo fix *", 1, "", "error: no emulator detected"};
// Exit 0 but an error on stderr, which `adb_cmd_failed` still counts as a failure.
const FakeAdbRule NO_APPIUM = {"-s * shell appops get io.appium.settings *", 0, "",
                               "Error: Unknown package: io.appium.settings"};
// Placed last in each scenario, so a command no earlier rule covers fails with exit 1.
const FakeAdbRule UNEXPECTED = {"*", 1, "", "error: unexpected command"};
// Whether `pm path` succeeds decides whether the helper app counts as installed.
const FakeAdbRule APPIUM_INSTALLED = {"-s * shell pm path io.appium.settings", 0,
                                      "package:/data/app/~~x==/io.appium.settings-1/base.apk", ""};
const FakeAdbRule APPIUM_MISSING = {"-s * shell pm path io.appium.settings", 1, "", ""};
// Exit 0 with a SecurityException on stdout. The writer must judge this a failure by its text, not
// its exit code.
const FakeAdbRule SECURITY_EXCEPTION = {
    "-s * shell cmd location providers add-test-provider *", 0,
    "Exception occurred while executing 'providers':\n"
    "java.lang.SecurityException: android from uid 2000 not allowed to perform MOCK_LOCATION\n"
    "\tat android.app.AppOpsManager.checkOp(AppOpsManager.java:8040)",
    ""};

// Quiet console; `console` holds what the test printed.
struct WriterFixture : testing::Test {
  // Declared before `sim`, so the fake is built before the simulator and destroyed after it.
  FakeAdb adb;
  LocationSimulator sim;
  std::string console;
  void SetUp() override {
    // Every test starts attached to R5CT, which is why the expected lines begin with `-s R5CT`.
    sim.session().attach("R5CT");
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    console = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(console.c_str(), stderr);  // failures print to stdout too
    // These two globals are set by some tests and must not leak into later ones.
    set_adb_timeout_cap_for_tests(std::nullopt);
    set_platform_tools_download_settings(std::nullopt);
  }
  // Console so far, capture continuing.
  std::string take_console() {
    std::string text = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(text.c_str(), stderr);
    testing::internal::CaptureStdout();
    return text;
  }
  // The modes read before granting, in read order. Clear restores from this record and then
  // empties it.
  std::vector<std::pair<AppOpTarget, std::string>> recorded() {
    return sim.android_writer().state().original_appops;
  }
  // Starts the writer from a state the phone would have reached.
  void seed(const std::function<void(AndroidLocationWriter::State&)>& change) {
    AndroidLocationWriter::State state = sim.android_writer().state();
    change(state);
    // The copy is changed and set back, so only the fields the callback touched differ from the
    // live state.
    sim.android_writer().set_state_for_tests(std::move(state));
  }
};

using AndroidWriter = WriterFixture;

TEST(AndroidAdbJudge, FailedRuns) {
  struct Case {
    int exit_code;
    std::string out, err;
    bool failed;
  };
  // Exit code alone doesn't decide the outcome. Exit 0 still fails when either stream carries an
  // exception, an unknown package, "not allowed", "Permission Denied", "Failure [" or "DENIED". A
  // plain deny mode line and a service start message pass.
  const std::vector<Case> cases = {
      {0, "", "", false},
      {0, "Starting service: Intent { cmp=io.appium.settings/.LocationService }", "", false},
      {0, "MOCK_LOCATION: deny", "", false},
      {1, "", "", true},
      {0, "java.lang.SecurityException: uid 2000 ...", "", true},
      {0, "", "Error: Unknown package", true},
      {0, "Operation not allowed: ...", "", true},
      {0, "/system/bin/sh: appops: Permission Denied", "", true},
      {0, "Failure [DELETE_FAILED]", "", true},
      {0, "", "access DENIED", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AndroidLocationWriter::adb_cmd_failed({c.exit_code, c.out, c.err}), c.failed)
        << c.out << c.err;
}

TEST_F(AndroidWriter, PhoneByCmdLocationThenThreeRunsPerWriteThenClearPutsAppOpsBack) {
  adb.set_scenario({UID_IGNORE, SHELL_NO_MODE, APPOPS_SET, CMD_LOCATION_OK, UNEXPECTED});
  // The first write costs seven runs: two app-op reads, two grants, adding and enabling the gps
  // test provider, then the location itself.
  ASSERT_TRUE(sim.android_writer().write(25, 121));
  Lines calls = adb.call_lines();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(
      Lines(calls.begin(), calls.begin() + 6),
      (Lines{
          "-s R5CT shell appops get --uid 2000 android:mock_location",
          "-s R5CT shell appops get com.android.shell android:mock_location",
          "-s R5CT shell appops set --uid 2000 android:mock_location allow",
          "-s R5CT shell appops set com.android.shell android:mock_location allow",
          "-s R5CT shell cmd location providers add-test-provider gps false false false false true true "
          "true 1 1",
          "-s R5CT shell cmd location providers set-test-provider-enabled gps true"}));
  // The position is one argument "25.0,121.0"; accuracy and altitude have one decimal.
  const auto last = adb.calls().back();
  // Fourteen arguments: the ten checked here, then `--accuracy`, its value, `--altitude` and its
  // value.
  ASSERT_EQ(last.size(), 14u);
  EXPECT_EQ(Lines(last.begin(), last.begin() + 10),
            (Lines{"-s", "R5CT", "shell", "cmd", "location", "providers",
                   "set-test-provider-location", "gps", "--location", "25.0,121.0"}));
  EXPECT_EQ(last[10], "--accuracy");
  EXPECT_TRUE(one_decimal(last[11])) << last[11];
  // The accuracy is random, between 5 and 15 with one decimal.
  EXPECT_GE(std::stod(last[11]), 5.0);
  EXPECT_LE(std::stod(last[11]), 15.0);
  EXPECT_EQ(last[12], "--altitude");
  EXPECT_EQ(sim.android_writer().state().working_method, AndroidLocationMethod::cmd_location);
  EXPECT_TRUE(sim.android_writer().state().appops_granted);
  EXPECT_TRUE(sim.android_writer().state().test_provider_added);
  // Both originals are recorded in read order, and "No operations." is recorded as "default".
  EXPECT_EQ(recorded(), (std::vector<std::pair<AppOpTarget, std::string>>{
                            {{"--uid", "2000"}, "ignore"}, {{"com.android.shell"}, "default"}}));

  adb.clear_calls();
  ASSERT_TRUE(sim.android_writer().write(25.033, 121.5654));
  calls = adb.call_lines();
  // With the method cached and the app-ops granted, a later write takes three runs, the last
  // carrying the position.
  ASSERT_EQ(calls.size(), 3u);
  // Whole numbers are printed with ".0" ("25.0"), while other values keep their given digits, as
  // in 25.033.
  EXPECT_NE(calls[2].find("--location 25.033,121.5654 --accuracy"), std::string::npos) << calls[2];

  adb.clear_calls();
  EXPECT_TRUE(sim.android_writer().clear().ok());
  // Undo order: remove the provider first, then restore each app-op to its recorded mode in
  // recorded order.
  EXPECT_EQ(adb.call_lines(),
            (Lines{"-s R5CT shell cmd location providers remove-test-provider gps",
                   "-s R5CT shell appops set --uid 2000 android:mock_location ignore",
                   "-s R5CT shell appops set com.android.shell android:mock_location default"}));
  EXPECT_FALSE(sim.android_writer().state().working_method.has_value());
  EXPECT_FALSE(sim.android_writer().state().appops_granted);
  EXPECT_FALSE(sim.android_writer().state().test_provider_added);
  EXPECT_TRUE(recorded().empty());

  // Cleared: nothing left to undo, and the next write starts from the beginning.
  adb.clear_calls();
  EXPECT_TRUE(sim.android_writer().clear().ok());
  EXPECT_TRUE(adb.calls().empty());
  ASSERT_TRUE(sim.android_writer().write(25, 121));
  // After clear nothing is cached, so the first write again costs seven runs.
  EXPECT_EQ(adb.calls().size(), 7u);
}

TEST_F(AndroidWriter, EmulatorFallsBackToGeoFixAndStaysThere) {
  // Both reads return allow, so allow is recorded. cmd location fails with exit 255, which sends
  // the write on to geo fix.
  adb.set_scenario({{"-s * shell appops get *", 0, "MOCK_LOCATION: allow", ""},
                    APPOPS_SET,
                    {"-s * shell cmd location *", 255, "", "cmd: Can't find service: location"},
                    {"-s emulator-5554 emu geo fix *", 0, "OK", ""},
                    UNEXPECTED});
  sim.session().attach("emulator-5554");
  ASSERT_TRUE(sim.android_writer().write(25.033, 121.5654));
  EXPECT_EQ(adb.call_lines().back(),
            "-s emulator-5554 emu geo fix 121.5654 25.033");  // longitude first
  EXPECT_EQ(sim.android_writer().state().working_method, AndroidLocationMethod::emu_geo);

  adb.clear_calls();
  // Values are printed as their shortest text: 5e-05 keeps its exponent, while 2 and 1 become 2.0
  // and 1.0.
  ASSERT_TRUE(sim.android_writer().write(5e-05, -0.5));
  ASSERT_TRUE(sim.android_writer().write(1, 2));
  // With emu_geo cached, each write is one run and no app-op command is sent.
  EXPECT_EQ(adb.call_lines(), (Lines{"-s emulator-5554 emu geo fix -0.5 5e-05",
                                     "-s emulator-5554 emu geo fix 2.0 1.0"}));

  // Clearing leaves the emulator's fix; it puts back the app-ops method 1 allowed.
  adb.clear_calls();
  EXPECT_TRUE(sim.android_writer().clear().ok());
  EXPECT_EQ(
      adb.call_lines(),
      (Lines{"-s emulator-5554 shell appops set --uid 2000 android:mock_location allow",
             "-s emulator-5554 shell appops set com.android.shell android:mock_location allow"}));
}

TEST_F(AndroidWriter, GeoFixNeedsExitZeroAndOk) {
  // Geo fix counts only with exit 0 and stdout exactly "OK". Empty output, exit 1 or lower-case
  // "ok" all fail.
  for (const auto& [exit_code, out, works] : std::vector<std::tuple<int, std::string, bool>>{
           {0, "OK", true}, {0, "", false}, {1, "OK", false}, {0, "ok", false}}) {
    adb.set_scenario({{"*", exit_code, out, ""}});
    EXPECT_EQ(
        sim.android_writer().run_method(AndroidLocationMethod::emu_geo, "emulator-5554", 1, 2),
        works)
        << exit_code << " " << out;
  }
}

TEST_F(AndroidWriter, SecurityExceptionWithExitZeroFallsThroughToAppium) {
  // The Appium app-op reads as deny with a time suffix, and clear later restores exactly "deny".
  adb.set_scenario(
      {UID_IGNORE,
       SHELL_NO_MODE,
       SECURITY_EXCEPTION,
       NOT_EMULATOR,
       {"-s * shell appops get io.appium.settings android:mock_location", 0,
        "MOCK_LOCATION: deny; time=+2d1h ago", ""},
       APPOPS_SET,
       APPIUM_INSTALLED,
       {"-s * shell am start-foreground-service *", 0,
        "Starting service: Intent { cmp=io.appium.settings/.LocationService (has extras) }", ""},
       UNEXPECTED});
  // cmd location fails despite exit 0, and geo fix fails too, so the installed helper app is the
  // third method tried and the one that wins.
  ASSERT_TRUE(sim.android_writer().write(25.5, 121.25));
  EXPECT_EQ(sim.android_writer().state().working_method, AndroidLocationMethod::appium);
  EXPECT_FALSE(sim.android_writer().state().test_provider_added);  // it was never added
  // Longitude comes before latitude, both passed as string extras.
  EXPECT_EQ(
      adb.call_lines().back(),
      "-s R5CT shell am start-foreground-service --user 0 -n io.appium.settings/.LocationService --es "
      "longitude 121.25 --es latitude 25.5");

  // Later writes by Appium allow the app-op every time but read it only once.
  adb.clear_calls();
  ASSERT_TRUE(sim.android_writer().write(25.5, 121.25));
  EXPECT_EQ(
      adb.call_lines(),
      (Lines{
          "-s R5CT shell appops set io.appium.settings android:mock_location allow",
          "-s R5CT shell am start-foreground-service --user 0 -n io.appium.settings/.LocationService "
          "--es longitude 121.25 --es latitude 25.5"}));

  // Exit 255 with "was not running" still counts as a finished stop.
  adb.set_scenario(
      {{"-s * shell am stopservice *", 255, "", "Service not stopped: was not running"},
       APPOPS_SET,
       UNEXPECTED});
  adb.clear_calls();
  EXPECT_TRUE(sim.android_writer().clear().ok());
  // The service stops first. The app-ops are then restored in read order: the two shell targets,
  // then the Appium one, read last during the fall-back.
  EXPECT_EQ(adb.call_lines(),
            (Lines{"-s R5CT shell am stopservice io.appium.settings/.LocationService",
                   "-s R5CT shell appops set --uid 2000 android:mock_location ignore",
                   "-s R5CT shell appops set com.android.shell android:mock_location default",
                   "-s R5CT shell appops set io.appium.settings android:mock_location deny"}));
}

TEST_F(AndroidWriter, UnreadableAppOpsAreNeverChanged) {
  // Both reads fail: no app-op is set and the next write reads again.
  adb.set_scenario({{"-s * shell appops get *", 1, "", "Security exception: uid 2000 not allowed"},
                    CMD_LOCATION_OK,
                    UNEXPECTED});
  ASSERT_TRUE(sim.android_writer().write(25, 121));
  // A write can still succeed without granting, when the method doesn't need it.
  EXPECT_FALSE(sim.android_writer().state().appops_granted);
  for (const auto& line : adb.call_lines())
    EXPECT_EQ(line.find("appops set"), std::string::npos) << line;
  // Each unreadable target prints its own warning, naming the target's arguments.
  const std::string printed = take_console();
  EXPECT_NE(printed.find("  ⚠️ 無法讀取 Android AppOps 原始值：--uid 2000\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("  ⚠️ 無法讀取 Android AppOps 原始值：com.android.shell\n"),
            std::string::npos);
  adb.clear_calls();
  ASSERT_TRUE(sim.android_writer().write(25, 121));
  EXPECT_EQ(adb.call_lines().size(), 5u);  // two reads again, then the three writes

  // A refusal printed with exit code 0 is no mode line: the mode is unknown.
  adb.set_scenario(
      {{"-s * shell appops get --uid *", 0,
        "Exception occurred while executing 'get':\njava.lang.SecurityException: denied", ""},
       SHELL_NO_MODE,
       APPOPS_SET,
       CMD_LOCATION_OK,
       UNEXPECTED});
  // Exit 0, but the output is an exception with no mode line, so the result is no value. This
  // differs from "No operations.", which gives "default".
  EXPECT_FALSE(sim.android_writer().read_mock_appop_mode("R5CT", {"--uid", "2000"}).has_value());
  EXPECT_EQ(sim.android_writer().read_mock_appop_mode("R5CT", {"com.android.shell"}), "default");
  adb.clear_calls();
  ASSERT_TRUE(sim.android_writer().write(25, 121));
  // Only the readable target is recorded, and only it is granted.
  EXPECT_EQ(recorded(),
            (std::vector<std::pair<AppOpTarget, std::string>>{{{"com.android.shell"}, "default"}}));
  for (const auto& line : adb.call_lines())
    EXPECT_EQ(line.find("appops set --uid"), std::string::npos) << line;
}

TEST_F(AndroidWriter, ReadsTheLastModeWordOfEitherStream) {
  struct Case {
    std::string out, err;
    std::optional<std::string> mode;
  };
  // The last mode line wins over the earlier foreground one, and stderr is read when stdout is
  // empty. Case is ignored and "allowed-ish" still reads as allow. Output with no mode line gives
  // "default".
  const std::vector<Case> cases = {
      {"Uid mode: MOCK_LOCATION: foreground\nMOCK_LOCATION: ERRORED; rejectTime=+1m", "",
       "errored"},
      {"", "mock_location:deny", "deny"},
      {"MOCK_LOCATION: allowed-ish", "", "allow"},
      {"No operations.", "", "default"},
      {"", "", "default"},
  };
  for (const Case& c : cases) {
    adb.set_scenario({{"*", 0, c.out, c.err}});
    EXPECT_EQ(sim.android_writer().read_mock_appop_mode("R5CT", {"--uid", "2000"}), c.mode)
        << c.out << c.err;
  }
  // Caps every adb time-out at 0.2 s, so the 30-second hang ends quickly. A time-out reads as an
  // unknown mode.
  set_adb_timeout_cap_for_tests(0.2);
  adb.set_scenario({{"*", 0, "", "", 30}});
  EXPECT_FALSE(sim.android_writer().read_mock_appop_mode("R5CT", {"--uid", "2000"}).has_value());
}

TEST_F(AndroidWriter, TotalFailureUndoesWhatTheAttemptsChanged) {
  // Adding the provider succeeds but enabling it hangs, so cmd location times out after changing
  // the phone, and the other two methods then fail.
  adb.set_scenario(
      {UID_IGNORE,
       SHELL_NO_MODE,
       APPOPS_SET,
       {"-s * shell cmd location providers add-test-provider *", 0, "", ""},
       {"-s * shell cmd location providers set-test-provider-enabled *", 0, "", "", 30},
       {"-s * shell cmd location providers remove-test-provider gps", 255, "",
        "java.lang.IllegalArgumentException: unknown provider"},
       NOT_EMULATOR,
       NO_APPIUM,
       UNEXPECTED});
  // Without the cap, the hanging enable step would wait for the writer's own limit.
  set_adb_timeout_cap_for_tests(0.2);
  EXPECT_FALSE(sim.android_writer().write(25, 121));
  const std::string printed = take_console();
  // The time-out is printed as that method's warning, and the write goes on to the next method.
  EXPECT_NE(printed.find("     ⚠️ _android_method_cmd_location: adb 執行逾時"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("  ❌ Android GPS 設定失敗（所有方法都不成功）\n"), std::string::npos)
      << printed;
  const Lines calls = adb.call_lines();
  // Undo comes last. Removing the provider counts as done even with the unknown-provider error,
  // and then both app-ops are restored.
  EXPECT_EQ(Lines(calls.end() - 3, calls.end()),
            (Lines{"-s R5CT shell cmd location providers remove-test-provider gps",
                   "-s R5CT shell appops set --uid 2000 android:mock_location ignore",
                   "-s R5CT shell appops set com.android.shell android:mock_location default"}));
  EXPECT_FALSE(sim.android_writer().state().test_provider_added);
  EXPECT_FALSE(sim.android_writer().state().appops_granted);
  EXPECT_TRUE(recorded().empty());
  EXPECT_FALSE(sim.android_writer().state().working_method.has_value());
  // The Appium app-op could not be read, so it was neither recorded nor set.
  for (const auto& line : calls)
    EXPECT_EQ(line.find("appops set io.appium"), std::string::npos) << line;
}

TEST_F(AndroidWriter, FailingCachedMethodIsForgottenAndTheOrderRestarts) {
  // Every read allows and cmd location fails with exit 1, so this first write ends on emu_geo.
  adb.set_scenario({{"-s * shell appops get *", 0, "MOCK_LOCATION: allow", ""},
                    APPOPS_SET,
                    {"-s * shell cmd location *", 1, "", "cmd: Failure calling service location"},
                    {"-s * emu geo fix *", 0, "OK", ""},
                    UNEXPECTED});
  ASSERT_TRUE(sim.android_writer().write(1, 2));
  ASSERT_EQ(sim.android_writer().state().working_method, AndroidLocationMethod::emu_geo);

  // The emulator console goes away; cmd location starts working.
  adb.set_scenario({APPOPS_SET,
                    CMD_LOCATION_OK,
                    {"-s * emu geo fix *", 1, "", "error: could not connect"},
                    UNEXPECTED});
  adb.clear_calls();
  const std::string before = take_console();
  ASSERT_TRUE(sim.android_writer().write(1, 2));
  const Lines calls = adb.call_lines();
  // The cached method is tried first; geo fix puts longitude 2.0 before latitude 1.0.
  EXPECT_EQ(calls.front(), "-s R5CT emu geo fix 2.0 1.0");
  EXPECT_EQ(calls.size(), 4u);  // the cached try, then method 1 (app-ops already granted)
  EXPECT_EQ(sim.android_writer().state().working_method, AndroidLocationMethod::cmd_location);
  // Also drains the capture, so any lines printed before `before` was taken are not checked here.
  EXPECT_EQ(take_console(), "");  // forgetting a method prints nothing
}

TEST_F(AndroidWriter, ClearJudgesEachUndoStep) {
  struct Case {
    FakeAdbRule remove;
    bool ok;
  };
  // Removal counts as done when it succeeds or reports an unknown provider at exit 255. A
  // SecurityException at exit 0, or adb's own error, fails the clear.
  const std::vector<Case> cases = {
      {{"*remove-test-provider*", 0, "", ""}, true},
      {{"*remove-test-provider*", 255, "", "IllegalArgumentException: Unknown provider: gps"},
       true},
      {{"*remove-test-provider*", 0, "java.lang.SecurityException: not allowed", ""}, false},
      {{"*remove-test-provider*", 1, "", "error: device offline"}, false},
  };
  for (const Case& c : cases) {
    // Marks the provider as added, so clear tries to remove it.
    seed([](auto& state) { state.test_provider_added = true; });
    adb.set_scenario({c.remove, UNEXPECTED});
    EXPECT_EQ(sim.android_writer().clear().ok(), c.ok) << c.remove.err << c.remove.out;
    // Whatever the removal outcome, the flag is cleared, so a later clear doesn't retry.
    EXPECT_FALSE(sim.android_writer().state().test_provider_added);
  }

  // A stop passes with stopped text, with "was not running" at exit 255, or with empty output.
  // Only the adb error at exit 1 fails.
  const std::vector<std::pair<FakeAdbRule, bool>> stops = {
      {{"*stopservice*", 0, "Stopping service: Intent {}\nService stopped", ""}, true},
      {{"*stopservice*", 255, "", "Service not stopped: Unable to stop service: was not running"},
       true},
      {{"*stopservice*", 0, "", ""}, true},
      {{"*stopservice*", 1, "", "error: closed"}, false},
  };
  for (const auto& [rule, ok] : stops) {
    seed([](auto& state) { state.working_method = AndroidLocationMethod::appium; });
    adb.set_scenario({rule, UNEXPECTED});
    EXPECT_EQ(sim.android_writer().clear().ok(), ok) << rule.err << rule.out;
    EXPECT_FALSE(sim.android_writer().state().working_method.has_value());
  }

  // A restore that fails is reported and still forgets the record.
  seed([](auto& state) {
    state.original_appops = {{{"--uid", "2000"}, "ignore"}, {{"com.android.shell"}, "default"}};
  });
  // The first rule fails the `--uid` restore, while APPOPS_SET lets the shell package restore
  // succeed.
  adb.set_scenario({{"*appops set --uid*", 1, "", "error: closed"}, APPOPS_SET, UNEXPECTED});
  take_console();
  EXPECT_FALSE(sim.android_writer().clear().ok());
  // Only the failing target is reported, written as its arguments followed by the mode it should
  // have returned to.
  EXPECT_EQ(take_console(), "  ⚠️ Android AppOps 還原失敗：--uid 2000 -> ignore\n");
  EXPECT_TRUE(recorded().empty());
}

TEST_F(AndroidWriter, WithoutDeviceOrAdbNothingThrows) {
  // With no device, write returns false and clear returns ok, and no adb run happens at all.
  sim.session().detach();
  EXPECT_FALSE(sim.android_writer().write(25, 121));
  EXPECT_TRUE(sim.android_writer().clear().ok());
  EXPECT_TRUE(adb.calls().empty());

  // No adb anywhere (and the download fails at once): false, nothing escapes.
  sim.session().attach("R5CT");
  // No adb is found and the download fails, so every run throws AdbNotFoundError.
  adb.remove_adb_without_download();
  seed([](auto& state) { state.test_provider_added = true; });
  EXPECT_FALSE(sim.android_writer().clear().ok());  // the provider could not be removed
  EXPECT_FALSE(sim.android_writer().state().test_provider_added);
  EXPECT_FALSE(sim.android_writer().write(25, 121));
  // The missing-adb error reaches the console as each method's warning and the clear's warning; it
  // is not thrown out of the writer.
  const std::string printed = take_console();
  EXPECT_NE(printed.find("     ⚠️ _android_method_emu_geo: ADB 未安裝。"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("  ⚠️ Android test provider 清除失敗: ADB 未安裝。"),
            std::string::npos)
      << printed;
}

TEST(AndroidAltitude, NearestRowPlusJitter) {
  for (int i = 0; i < 200; ++i) {
    // The bounds imply jitter of at most 3 either way around 10, 100, 30 and 25. The 200 rounds
    // give the random part room to break them.
    const double taipei = AndroidLocationWriter::estimate_altitude(25.03, 121.56);
    EXPECT_GE(taipei, 7.0);
    EXPECT_LE(taipei, 13.0);
    const double taichung = AndroidLocationWriter::estimate_altitude(24.2, 120.7);
    EXPECT_GE(taichung, 97.0);
    EXPECT_LE(taichung, 103.0);
    // Far from every row still takes the nearest (Seoul); not a number takes 25.
    const double far = AndroidLocationWriter::estimate_altitude(60, 130);
    EXPECT_GE(far, 27.0);
    EXPECT_LE(far, 33.0);
    const double nan = AndroidLocationWriter::estimate_altitude(NAN, 121);
    EXPECT_GE(nan, 22.0);
    EXPECT_LE(nan, 28.0);
  }
}

TEST_F(AndroidWriter, AltitudeTextHasOneDecimal) {
  adb.set_scenario({UID_IGNORE, SHELL_NO_MODE, APPOPS_SET, CMD_LOCATION_OK, UNEXPECTED});
  // Five writes, so that different random altitudes all get checked for one decimal.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(sim.android_writer().write(25.03, 121.56));
    const auto last = adb.calls().back();
    ASSERT_EQ(last.size(), 14u);
    ASSERT_EQ(last[12], "--altitude");
    EXPECT_TRUE(one_decimal(last[13])) << last[13];
    EXPECT_GE(std::stod(last[13]), 7.0);
    EXPECT_LE(std::stod(last[13]), 13.0);
  }
}

TEST_F(AndroidWriter, ConcurrentWritesAndClearsStayConsistent) {
  adb.set_scenario({UID_IGNORE,
                    SHELL_NO_MODE,
                    APPOPS_SET,
                    CMD_LOCATION_OK,
                    {"*remove-test-provider*", 0, "", ""},
                    UNEXPECTED});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    // Three threads write three times each, and thread 0 clears after its second write, so other
    // threads' writes can follow a clear and must set up again.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        if (!sim.android_writer().write(25 + t, 121 + i)) ++failures;
        if (t == 0 && i == 1) (void)sim.android_writer().clear();
      }
    });
  }
  for (auto& th : threads) th.join();
  // No write may fail because a clear ran between its steps.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(sim.android_writer().clear().ok());
  // Whatever the interleaving, the shell app-ops ended where they started.
  const Lines calls = adb.call_lines();
  std::string last_uid_mode;
  // `rfind` from position 0 is a prefix test. The word after the last space of the last matching
  // line is the final uid mode.
  for (const auto& line : calls)
    if (line.rfind("-s R5CT shell appops set --uid 2000 android:mock_location ", 0) == 0)
      last_uid_mode = line.substr(line.rfind(' ') + 1);
  EXPECT_EQ(last_uid_mode, "ignore");
}

// Not a timing assertion: prints what one write costs against the fake adb.
TEST_F(AndroidWriter, ReportsTheCostOfACachedWrite) {
  adb.set_scenario({UID_IGNORE, SHELL_NO_MODE, APPOPS_SET, CMD_LOCATION_OK, UNEXPECTED});
  ASSERT_TRUE(sim.android_writer().write(25, 121));
  const std::size_t first_runs = adb.calls().size();
  adb.clear_calls();
  constexpr int writes = 20;
  const auto start = std::chrono::steady_clock::now();
  // Each write moves by 1e-4 degrees, so every write sends a new position.
  for (int i = 0; i < writes; ++i) ASSERT_TRUE(sim.android_writer().write(25 + i * 1e-4, 121));
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      writes;
  const std::size_t runs = adb.calls().size();
  EXPECT_EQ(first_runs, 7u);
  // Three runs per cached write, matching the earlier test.
  EXPECT_EQ(runs, 3u * writes);
  const std::string report =
      "[ perf ] _android_set_location by cmd location against the fake adb: " + std::to_string(ms) +
      " ms per write, " + std::to_string(runs / writes) + " adb runs per write (" +
      std::to_string(first_runs) + " for the first)\n";
  // Drains the capture, so the report goes only to stderr.
  take_console();
  std::fputs(report.c_str(), stderr);
}

// The command lines, with the random accuracy and altitude cut off.
Lines without_jitter(const Lines& calls) {
  Lines out;
  // When " --accuracy" is absent, `find` gives npos and the whole line is kept.
  for (const auto& line : calls) out.push_back(line.substr(0, line.find(" --accuracy")));
  return out;
}

SimulatorDeps shell_deps(std::chrono::duration<double> reply,
                         std::chrono::duration<double> backoff) {
  SimulatorDeps deps;
  // Given 300 ms and 800 ms, the timings become {300 ms, 800 ms, 3200 ms}.
  deps.android_shell_timings = {reply, backoff, backoff * 4};
  return deps;
}

TEST_F(AndroidWriter, AWalkWritesThroughOneShellWithTheSameCommands) {
  const std::vector<FakeAdbRule> phone = {
      UID_IGNORE, SHELL_NO_MODE, APPOPS_SET, CMD_LOCATION_OK, {"*remove-test-provider*", 0, "", ""},
      UNEXPECTED};
  adb.set_scenario(phone);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(sim.android_writer().write(25 + i * 1e-4, 121));
  ASSERT_TRUE(sim.android_writer().clear().ok());
  const Lines through_shell = without_jitter(adb.call_lines());
  // One adb process carried the whole walk: a single `-s R5CT shell`.
  EXPECT_EQ(adb.processes(), (Lines{"-s R5CT shell"}));
  // 7 runs for the first write, 3 for each of the other 19, and 3 for the clear: 67 in total.
  EXPECT_EQ(through_shell.size(), 7u + 3 * 19 + 3);
  EXPECT_FALSE(sim.android_writer().shell()->is_open());  // the stop ended it

  // One adb process per command gives the very same commands.
  SimulatorDeps one_shot;
  // Turns the shell off, so each command runs as its own adb process.
  one_shot.android_shell = false;
  LocationSimulator other(one_shot);
  other.session().attach("R5CT");
  adb.clear_calls();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(other.android_writer().write(25 + i * 1e-4, 121));
  ASSERT_TRUE(other.android_writer().clear().ok());
  // The same command lines without the shell, and each of them is its own process.
  EXPECT_EQ(without_jitter(adb.call_lines()), through_shell);
  EXPECT_EQ(adb.processes().size(), through_shell.size());
}

TEST_F(AndroidWriter, ShellTroubleFallsBackForThatWriteAndTheShellReturnsAfterABackOff) {
  // A 300 ms reply wait and an 800 ms back-off, so the back-off ends within the five-second wait
  // below.
  LocationSimulator walker(
      shell_deps(std::chrono::milliseconds(300), std::chrono::milliseconds(800)));
  walker.session().attach("R5CT");
  const std::vector<FakeAdbRule> phone = {UID_IGNORE, SHELL_NO_MODE, APPOPS_SET, CMD_LOCATION_OK,
                                          UNEXPECTED};
  // Each trouble is handed to the fake as a shell fault. For "refuse", the open shell is also
  // closed, so the next shell fails to start.
  for (const std::string trouble : {"stall 0", "die 0", "noise 3 Welcome", "refuse"}) {
    SCOPED_TRACE(trouble);
    // Starts each round from a fresh shell.
    walker.android_writer().shell()->reset();
    adb.set_scenario(phone);
    // A healthy write first, which opens the shell.
    ASSERT_TRUE(walker.android_writer().write(25, 121));
    adb.set_scenario(phone, {trouble});
    adb.clear_calls();
    if (trouble == "refuse")
      walker.android_writer().shell()->close();  // the next shell will not start
    // The write still lands, by one-shot commands.
    ASSERT_TRUE(walker.android_writer().write(25.001, 121));
    const Lines processes = adb.processes();
    // The fall-back ran the write as at least three one-shot processes, the last carrying the new
    // position.
    ASSERT_GE(processes.size(), 3u);
    EXPECT_NE(processes.back().find("set-test-provider-location gps --location 25.001,121.0"),
              std::string::npos);
    // Within the back-off: one-shot commands, no new shell.
    adb.set_scenario(phone);
    adb.clear_calls();
    ASSERT_TRUE(walker.android_writer().write(25.002, 121));
    // Three one-shot processes: no shell is reopened inside the back-off.
    EXPECT_EQ(adb.processes().size(), 3u);
    // After it, one new shell carries the writes again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Keeps writing until the writer reopens its shell. The five-second deadline bounds the loop
    // if it never does.
    while (!walker.android_writer().shell()->is_open() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(walker.android_writer().write(25.003, 121));
    }
    EXPECT_TRUE(walker.android_writer().shell()->is_open());
    adb.clear_calls();
    ASSERT_TRUE(walker.android_writer().write(25.004, 121));
    // No new processes, so the write went through the reopened shell.
    EXPECT_TRUE(adb.processes().empty());
  }
}

TEST_F(AndroidWriter, DisconnectStopAndShutDownEndTheShell) {
  adb.set_scenario({UID_IGNORE,
                    SHELL_NO_MODE,
                    APPOPS_SET,
                    CMD_LOCATION_OK,
                    {"*remove-test-provider*", 0, "", ""},
                    {"devices", 0, "List of devices attached\nR5CT\tdevice", ""},
                    UNEXPECTED});
  // `kill` with signal 0 failing with ESRCH means the pid no longer exists. A nullopt pid never
  // counts as gone.
  const auto gone = [](std::optional<int> pid) {
    return pid && ::kill(*pid, 0) == -1 && errno == ESRCH;
  };

  // Attached with a full DeviceInfo on the android platform.
  sim.session().attach(
      DeviceInfo{"R5CT", "Pixel", "Pixel", "Android 14", true, DevicePlatform::android, "USB"}.udid,
      DeviceInfo{"R5CT", "Pixel", "Pixel", "Android 14", true, DevicePlatform::android, "USB"});
  ASSERT_TRUE(sim.android_writer().write(25, 121));
  // Marked as simulating, so `stop_simulation` has something to stop.
  sim.set_simulating(true);
  auto pid = sim.android_writer().shell()->shell_pid();
  EXPECT_TRUE(sim.stop_simulation());
  EXPECT_TRUE(gone(pid));

  ASSERT_TRUE(sim.android_writer().write(25, 121));
  pid = sim.android_writer().shell()->shell_pid();
  sim.disconnect_device();
  EXPECT_TRUE(gone(pid));

  {
    LocationSimulator other;
    other.session().attach("R5CT");
    ASSERT_TRUE(other.android_writer().write(25, 121));
    pid = other.android_writer().shell()->shell_pid();
  }
  EXPECT_TRUE(gone(pid));
}

TEST_F(AndroidWriter, HelperAppOnlyWhenInstalledAskedOncePerConnection) {
  // Counts how many `pm path` queries for the helper app were made.
  const auto pm_asked = [&] {
    const Lines calls = adb.call_lines();
    return std::count(calls.begin(), calls.end(), "-s R5CT shell pm path io.appium.settings");
  };
  // Both earlier methods fail and the helper app is missing, so every write fails.
  adb.set_scenario({UID_IGNORE, SHELL_NO_MODE, APPOPS_SET, SECURITY_EXCEPTION, NOT_EMULATOR,
                    APPIUM_MISSING, UNEXPECTED});
  EXPECT_FALSE(sim.android_writer().write(25, 121));
  EXPECT_FALSE(sim.android_writer().write(25, 121));
  // The first answer is kept, so the second write doesn't ask again.
  EXPECT_EQ(pm_asked(), 1);
  for (const auto& line : adb.call_lines()) {
    EXPECT_EQ(line.find("appops get io.appium"), std::string::npos) << line;
    EXPECT_EQ(line.find("start-foreground-service"), std::string::npos) << line;
  }

  // adb's own error while the phone is away says nothing about the app: asked again.
  adb.set_scenario({{"*", 1, "", "error: device 'R5CT' not found"}});
  // Drops what was learned on this connection, including the helper-app answer.
  sim.android_writer().forget_connection();
  adb.clear_calls();
  EXPECT_FALSE(sim.android_writer().write(25, 121));
  EXPECT_FALSE(sim.android_writer().write(25, 121));
  // adb's not-found error is not taken as the app's absence, so both writes after `clear_calls`
  // ask again.
  EXPECT_EQ(pm_asked(), 2);
}

TEST_F(AndroidWriter, AfterAShortUnplugThePreferredMethodComesBack) {
  const FakeAdbRule unplugged = {"*", 1, "", "error: device 'R5CT' not found"};
  adb.set_scenario({UID_IGNORE, SHELL_NO_MODE, APPOPS_SET, CMD_LOCATION_OK, UNEXPECTED});
  ASSERT_TRUE(sim.android_writer().write(25, 121));

  // Unplugged: every method fails.
  adb.set_scenario({unplugged});
  // A total failure also forgets the cached method.
  EXPECT_FALSE(sim.android_writer().write(25, 121));
  EXPECT_FALSE(sim.android_writer().state().working_method.has_value());

  // Plugged in again, with cmd location refused for a moment: the helper app
  // takes over for a write.
  adb.set_scenario({{"-s * shell appops get *", 0, "MOCK_LOCATION: allow", ""},
                    APPOPS_SET,
                    SECURITY_EXCEPTION,
                    NOT_EMULATOR,
                    APPIUM_INSTALLED,
                    {"-s * shell am start-foreground-service *", 0, "Starting service", ""},
                    UNEXPECTED});
  ASSERT_TRUE(sim.android_writer().write(25, 121));
  EXPECT_EQ(sim.android_writer().state().working_method, AndroidLocationMethod::appium);

  // Connected again: the preferred method is tried first.
  adb.set_scenario({UID_IGNORE, SHELL_NO_MODE, APPOPS_SET, CMD_LOCATION_OK, UNEXPECTED});
  // With the connection forgotten, the preferred order applies again, even though Appium was
  // cached.
  sim.android_writer().forget_connection();
  adb.clear_calls();
  ASSERT_TRUE(sim.android_writer().write(25, 121));
  EXPECT_EQ(sim.android_writer().state().working_method, AndroidLocationMethod::cmd_location);
  // The first run is `add-test-provider`, so the app-ops were neither read nor granted again.
  EXPECT_NE(adb.call_lines().front().find("cmd location providers add-test-provider"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvolo
