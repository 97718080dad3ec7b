/*
 * Checks prepare_device_setup, which turns a platform name into a setup step and reports success,
 * a code and a message. For iOS it goes through fake device services: pairing errors map to codes,
 * a held call checks the timeout, and several phones check the developer-mode outcome and the
 * device list. For Android a FakeAdb answers each adb command from a scenario of rules (command,
 * exit code, stdout, stderr and an optional delay), and the tests follow the listing, the settings
 * command and the timeouts. Both fixtures capture stdout so the setup's printing stays out of the
 * test log.
 */
#include "engine/device_setup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/android/adb_tools.h"
#include "engine/android/platform_tools_download.h"
#include "fakes/fake_adb.h"
#include "fakes/fake_device_services.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;
using test::FakeCall;
using test::FakeFailure;
using test::FakeIphone;
using test::iphone_values;

// Instruction appended to the message when developer mode was revealed but must still be finished
// on the phone.
const std::string FINISH_ON_PHONE =
    "現在請在 iPhone 打開「設定 → 隱私權與安全性 → 開發者模式」，開啟後依畫面重新啟動並再次確認。Apple "
    "要求最後這一步必須在手機上完成。";

class DeviceSetup : public ::testing::Test {
 protected:
  // Tears down whichever fake `fake` holds last, including one that a case loop swapped in.
  void TearDown() override { fake->release(); }
  // Captures and discards what the setup prints; the 2 s timeout goes along with the fake.
  DeviceSetupResult run(const std::string& platform = "ios") {
    testing::internal::CaptureStdout();
    DeviceSetupResult result = prepare_device_setup(platform, {fake, 2s});
    (void)testing::internal::GetCapturedStdout();
    return result;
  }
  std::shared_ptr<test::FakeDeviceServices> fake = test::make_fake_device_services();
};

TEST_F(DeviceSetup, IosFailuresBeforeAnyRecord) {
  struct Case {
    const char* what;
    std::optional<FakeFailure> pairing_error;
    const char* code;
    std::string message;
  };
  // Trust errors (a pending dialog, a passcode or a locked device) all ask for trust. Any other
  // failure reports its trimmed message, or the error's type name when the message is blank. With
  // no phone added, no iPhone is found.
  const std::vector<Case> cases = {
      {"no phone", std::nullopt, "ios_device_not_found",
       "尚未偵測到 USB iPhone。請使用可傳輸資料的線、解鎖手機後再按一次。"},
      {"trust pending",
       FakeFailure{"PairingDialogResponsePendingError", "Pairing dialog response pending"},
       "ios_trust_required",
       "已找到 iPhone。請解鎖手機，點選「信任這部電腦」並輸入手機密碼，再按一次。"},
      {"passcode",
       FakeFailure{"PasswordRequiredError", "lockdown 00008101: Password protected (-17)"},
       "ios_trust_required",
       "已找到 iPhone。請解鎖手機，點選「信任這部電腦」並輸入手機密碼，再按一次。"},
      {"locked", FakeFailure{"LockdownError", "Device LOCKED"}, "ios_trust_required",
       "已找到 iPhone。請解鎖手機，點選「信任這部電腦」並輸入手機密碼，再按一次。"},
      {"other", FakeFailure{"ConnectionFailedError", "  mux error (-8)\n"}, "ios_pairing_failed",
       "iPhone 配對未完成：mux error (-8)"},
      {"empty text", FakeFailure{"ConnectionAbortedError", "  "}, "ios_pairing_failed",
       "iPhone 配對未完成：ConnectionAbortedError"},
  };
  for (const auto& c : cases) {
    // A fresh fake per case, so phones from an earlier case are not seen.
    fake = test::make_fake_device_services();
    if (c.pairing_error)
      fake->add({.serial = "PHONE-001", .paired = false, .pairing_error = c.pairing_error});
    const DeviceSetupResult result = run();
    EXPECT_FALSE(result.success) << c.what;
    EXPECT_EQ(result.code, c.code) << c.what;
    EXPECT_EQ(result.message, c.message) << c.what;
    // Failing before any phone record leaves both devices and serial unset.
    EXPECT_FALSE(result.devices) << c.what;
    EXPECT_FALSE(result.serial) << c.what;
  }
}

// Holding the open call keeps it from answering within the 50 ms limit, and the timeout is
// reported as a pairing failure rather than an error of its own.
TEST_F(DeviceSetup, IosPairingTimeOutIsAPairingFailure) {
  fake->add({.serial = "PHONE-001"});
  fake->hold(FakeCall::open);
  const DeviceSetupResult result = prepare_device_setup("ios", {fake, 50ms});
  EXPECT_EQ(result.code, "ios_pairing_failed");
  EXPECT_EQ(result.message, "iPhone 配對未完成：iPhone 裝置查詢逾時。");
}

TEST_F(DeviceSetup, IosOutcomesOverSeveralPhones) {
  struct Case {
    const char* what;
    std::vector<FakeIphone> phones;
    bool success;
    const char* code;
    std::string message;
  };
  // One phone with developer mode on, one with it off, one that is off and whose reveal fails, and
  // one that is on with an empty name, which the message calls iPhone.
  const FakeIphone on{.serial = "ON-0001", .values = iphone_values("Ann"), .developer_mode = true};
  const FakeIphone off{
      .serial = "OFF-0002", .values = iphone_values("Ben"), .developer_mode = false};
  FakeIphone refusing = off;
  refusing.reveal_error = FakeFailure{"DeveloperModeError", "refused"};
  FakeIphone nameless = on;
  nameless.serial = "NONAME-3";
  nameless.values = iphone_values("");
  // Phones all on give enabled, a phone that had to be revealed gives revealed, and a failed
  // reveal makes success false even with another phone on.
  const std::vector<Case> cases = {
      {"all on",
       {on, nameless},
       true,
       "ios_developer_mode_enabled",
       "已完成 Ann、iPhone 的 USB 配對。已偵測到開發者模式開啟，可以直接連接裝置。"},
      {"one revealed",
       {on, off},
       true,
       "ios_developer_mode_revealed",
       "已完成 Ann、Ben 的 USB 配對。已讓「開發者模式」選項出現。" + FINISH_ON_PHONE},
      {"one reveal failed",
       {on, refusing},
       false,
       "ios_developer_mode_reveal_failed",
       "已完成 Ann、Ben 的 USB 配對，但暫時無法讓「開發者模式」選項出現。請保持 iPhone "
       "解鎖並信任這部電腦、重新插入傳輸線後再按一次；若 iOS 低於 16，請先更新系統。"},
  };
  for (const auto& c : cases) {
    fake = test::make_fake_device_services();
    for (const auto& phone : c.phones) fake->add(phone);
    const DeviceSetupResult result = run();
    EXPECT_EQ(result.success, c.success) << c.what;
    EXPECT_EQ(result.code, c.code) << c.what;
    EXPECT_EQ(result.message, c.message) << c.what;
    ASSERT_TRUE(result.devices) << c.what;
    // The device list holds every phone even when the run fails, and the first is reported as
    // paired.
    EXPECT_EQ(result.devices->size(), c.phones.size());
    EXPECT_TRUE(result.devices->front().to_json()["paired"]) << c.what;
  }
}

// The message names three phones and drops the fourth, while the device list keeps all four.
TEST_F(DeviceSetup, NamesOnlyTheFirstThreePhones) {
  for (const char* name : {"A", "B", "C", "D"})
    fake->add({.serial = std::string("SERIAL-") + name,
               .values = iphone_values(name),
               .developer_mode = true});
  const DeviceSetupResult result = run();
  EXPECT_EQ(result.code, "ios_developer_mode_enabled");
  EXPECT_EQ(result.message,
            "已完成 A、B、C 的 USB 配對。已偵測到開發者模式開啟，可以直接連接裝置。");
  EXPECT_EQ(result.devices->size(), 4u);
}

// Blanks around the text are trimmed and case is ignored, but an inner space ('i os') and an empty
// name are unsupported.
TEST_F(DeviceSetup, PlatformTextIsTrimmedAndCaseFree) {
  fake->add({.serial = "ON-0001", .developer_mode = true});
  EXPECT_EQ(run("  IOS \t").code, "ios_developer_mode_enabled");
  for (const char* other : {"", "windows", "i os"}) {
    const DeviceSetupResult result = run(other);
    EXPECT_EQ(result.code, "unsupported_platform") << other;
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "platform 必須是 ios 或 android。");
  }
}

class AndroidSetup : public ::testing::Test {
 protected:
  // Resets the global adb timeout cap and download settings so an override from one test does not
  // reach the next.
  void TearDown() override {
    set_adb_timeout_cap_for_tests(std::nullopt);
    set_platform_tools_download_settings(std::nullopt);
  }
  DeviceSetupResult run() {
    testing::internal::CaptureStdout();
    // The platform text has blanks around it on purpose, and each run gets fresh iOS fakes because
    // only adb matters here.
    DeviceSetupResult result =
        prepare_device_setup(" Android ", {test::make_fake_device_services(), 2s});
    (void)testing::internal::GetCapturedStdout();
    return result;
  }
  // Each test gets its own FakeAdb and sets its own scenario.
  test::FakeAdb adb;
};

// The '*' in the serial position matches whatever serial is chosen; the recorded call shows the
// real one.
constexpr const char* OPEN_SETTINGS =
    "-s * shell am start -a android.settings.APPLICATION_DEVELOPMENT_SETTINGS";

// The daemon and heading lines, an unauthorised phone and a line with a single token are all
// passed over. The emulator is the first line in 'device' state, so it is chosen over R5CT3, and
// exactly two adb commands run.
TEST_F(AndroidSetup, OpensDeveloperOptionsOnTheFirstAuthorisedPhone) {
  adb.set_scenario(
      {{"devices -l", 0,
        "* daemon not running; starting now at tcp:5037\n"  // noise lines are harmless
        "List of devices attached\n"
        "R5CT1 unauthorized usb:1-1 transport_id:1\n"
        "emulator-5554 device product:sdk model:Pixel_7 device:emu transport_id:2\n"
        "R5CT3 device usb:1-3 transport_id:3\n"
        "lonely\n",
        ""},
       {OPEN_SETTINGS, 0,
        "Starting: Intent { act=android.settings.APPLICATION_DEVELOPMENT_SETTINGS }", ""}});
  const DeviceSetupResult result = run();
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.code, "android_settings_opened");
  EXPECT_EQ(result.message,
            "已在手機開啟「開發者選項」。請確認 USB 偵錯保持開啟，再回到 Tarvolo 連接裝置。");
  EXPECT_EQ(result.serial, "emulator-5554");
  EXPECT_FALSE(result.devices);
  EXPECT_EQ(
      adb.call_lines(),
      (std::vector<std::string>{
          "devices -l",
          "-s emulator-5554 shell am start -a android.settings.APPLICATION_DEVELOPMENT_SETTINGS"}));
}

// An unauthorised phone asks for authorisation even beside an offline one. Offline and recovery
// phones alone report offline. An empty listing, or one with only a sideload phone, reports not
// found.
TEST_F(AndroidSetup, AnswersByTheStatesFound) {
  struct Case {
    std::string listing;
    const char* code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"List of devices attached\nR5CT1 unauthorized usb:1-1\nR5CT2 offline\n",
       "android_authorization_required",
       "已找到 Android 手機。請在手機上的「允許 USB 偵錯嗎？」勾選一律允許並按確定，再按一次。"},
      {"List of devices attached\nR5CT2 offline\nR5CT3 recovery\n", "android_offline",
       "Android 手機目前離線。請解鎖、重新插線，並將 USB 用途切換為檔案傳輸。"},
      {"List of devices attached\n\n", "android_device_not_found",
       "尚未偵測到可控制的 Android 手機。第一次仍需在手機上連點版本號碼 7 次並開啟 USB "
       "偵錯；完成後此按鈕就能直接喚醒開發者選項。"},
      // The heading line is never a phone, whatever it says.
      {"device device\nR5CT3 sideload\n", "android_device_not_found",
       "尚未偵測到可控制的 Android 手機。第一次仍需在手機上連點版本號碼 7 次並開啟 USB "
       "偵錯；完成後此按鈕就能直接喚醒開發者選項。"},
  };
  for (const auto& c : cases) {
    adb.set_scenario({{"devices -l", 0, c.listing, ""}});
    const DeviceSetupResult result = run();
    EXPECT_FALSE(result.success) << c.code;
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_FALSE(result.serial);
  }
}

// The detail is the trimmed stderr, else the trimmed stdout, else a fixed fallback, cut to 240
// characters. The Chinese case keeps 3 + 239 bytes because its first character takes 3 bytes in
// UTF-8, so the cut counts characters, not bytes. A failed settings call with no output has its
// own fallback text.
TEST_F(AndroidSetup, AdbFailuresCarryTheirDetail) {
  const std::string long_text(300, 'x');
  const std::string long_chinese = std::string("錯") + std::string(260, 'y');
  struct Case {
    std::vector<test::FakeAdbRule> rules;
    const char* code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"devices -l", 1, "ignored", "  cannot bind  "}},
       "adb_failed",
       "Android 裝置檢查失敗：cannot bind"},
      {{{"devices -l", 1, " only output ", ""}}, "adb_failed", "Android 裝置檢查失敗：only output"},
      {{{"devices -l", 1, "", ""}}, "adb_failed", "Android 裝置檢查失敗：ADB error"},
      {{{"devices -l", 1, long_chinese, ""}},
       "adb_failed",
       "Android 裝置檢查失敗：" + long_chinese.substr(0, 3 + 239)},
      {{{"devices -l", 0, "List\nR5 device", ""}, {OPEN_SETTINGS, 1, "", long_text}},
       "android_settings_failed",
       "已連上手機，但無法開啟設定頁：" + long_text.substr(0, 240)},
      {{{"devices -l", 0, "List\nR5 device", ""}, {OPEN_SETTINGS, 255, "", ""}},
       "android_settings_failed",
       "已連上手機，但無法開啟設定頁：Settings unavailable"},
  };
  for (const auto& c : cases) {
    adb.set_scenario(c.rules);
    const DeviceSetupResult result = run();
    EXPECT_FALSE(result.success) << c.message;
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
  }
}

TEST_F(AndroidSetup, AdbThatCannotRunOrHangs) {
  // The cap cuts the 5 s delay of the devices rule to 0.2 s, so the listing times out and adb
  // counts as unavailable; the message only has to start with the timeout text.
  set_adb_timeout_cap_for_tests(0.2);
  adb.set_scenario({{"devices -l", 0, "", "", 5.0}});
  DeviceSetupResult result = run();
  EXPECT_EQ(result.code, "adb_unavailable");
  EXPECT_EQ(result.message.rfind("Android 連線元件尚未就緒：adb 執行逾時", 0), 0u)
      << result.message;

  // A settings command that hangs is a failure to open the settings, not a crash.
  adb.set_scenario({{"devices -l", 0, "List\nR5 device", ""}, {OPEN_SETTINGS, 0, "", "", 5.0}});
  // A settings command that hangs past the cap reports a failure to open the settings and carries
  // the timeout text.
  result = run();
  EXPECT_EQ(result.code, "android_settings_failed");
  EXPECT_NE(result.message.find("adb 執行逾時"), std::string::npos) << result.message;

  // No adb anywhere and a download that fails.
  adb.remove_adb_without_download();
  // With no adb and a failed download, the message ends with adb_missing_message().
  result = run();
  EXPECT_EQ(result.code, "adb_unavailable");
  EXPECT_EQ(result.message, "Android 連線元件尚未就緒：" + adb_missing_message());
}

}  // namespace
}  // namespace tarvolo
