#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/device_setup.h"
#include "fakes/fake_device_services.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;
using test::FakeCall;
using test::FakeFailure;
using test::FakeIphone;
using test::iphone_values;

const std::string kFinishOnPhone =
    "現在請在 iPhone 打開「設定 → 隱私權與安全性 → 開發者模式」，開啟後依畫面重新啟動並再次確認。Apple "
    "要求最後這一步必須在手機上完成。";

class DeviceSetup : public ::testing::Test {
 protected:
  void TearDown() override { fake->release(); }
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
  const std::vector<Case> cases = {
      {"no phone", std::nullopt, "ios_device_not_found",
       "尚未偵測到 USB iPhone。請使用可傳輸資料的線、解鎖手機後再按一次。"},
      {"trust pending", FakeFailure{"PairingDialogResponsePendingError", "Pairing dialog response pending"},
       "ios_trust_required", "已找到 iPhone。請解鎖手機，點選「信任這部電腦」並輸入手機密碼，再按一次。"},
      {"passcode", FakeFailure{"PasswordRequiredError", "lockdown 00008101: Password protected (-17)"},
       "ios_trust_required", "已找到 iPhone。請解鎖手機，點選「信任這部電腦」並輸入手機密碼，再按一次。"},
      {"locked", FakeFailure{"LockdownError", "Device LOCKED"}, "ios_trust_required",
       "已找到 iPhone。請解鎖手機，點選「信任這部電腦」並輸入手機密碼，再按一次。"},
      {"other", FakeFailure{"ConnectionFailedError", "  mux error (-8)\n"}, "ios_pairing_failed",
       "iPhone 配對未完成：mux error (-8)"},
      {"empty text", FakeFailure{"ConnectionAbortedError", "  "}, "ios_pairing_failed",
       "iPhone 配對未完成：ConnectionAbortedError"},
  };
  for (const auto& c : cases) {
    fake = test::make_fake_device_services();
    if (c.pairing_error) fake->add({.serial = "PHONE-001", .paired = false, .pairing_error = c.pairing_error});
    const DeviceSetupResult result = run();
    EXPECT_FALSE(result.success) << c.what;
    EXPECT_EQ(result.code, c.code) << c.what;
    EXPECT_EQ(result.message, c.message) << c.what;
    EXPECT_EQ(result.to_json().dump(), nlohmann::ordered_json({{"success", false}, {"code", c.code}, {"message", c.message}}).dump());
  }
}

TEST_F(DeviceSetup, IosPairingTimeOutIsAPairingFailure) {
  fake->add({.serial = "PHONE-001"});
  fake->hold(FakeCall::Open);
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
  const FakeIphone on{.serial = "ON-0001", .values = iphone_values("Ann"), .developer_mode = true};
  const FakeIphone off{.serial = "OFF-0002", .values = iphone_values("Ben"), .developer_mode = false};
  FakeIphone refusing = off;
  refusing.reveal_error = FakeFailure{"DeveloperModeError", "refused"};
  FakeIphone nameless = on;
  nameless.serial = "NONAME-3";
  nameless.values = iphone_values("");
  const std::vector<Case> cases = {
      {"all on", {on, nameless}, true, "ios_developer_mode_enabled",
       "已完成 Ann、iPhone 的 USB 配對。已偵測到開發者模式開啟，可以直接連接裝置。"},
      {"one revealed", {on, off}, true, "ios_developer_mode_revealed",
       "已完成 Ann、Ben 的 USB 配對。已讓「開發者模式」選項出現。" + kFinishOnPhone},
      {"one reveal failed", {on, refusing}, false, "ios_developer_mode_reveal_failed",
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
    EXPECT_EQ(result.devices->size(), c.phones.size());
    const auto json = result.to_json();
    EXPECT_EQ(json.begin().key(), "success");
    EXPECT_EQ(json["devices"].size(), c.phones.size());
    EXPECT_EQ(json["devices"][0]["paired"], true);
  }
}

TEST_F(DeviceSetup, NamesOnlyTheFirstThreePhones) {
  for (const char* name : {"A", "B", "C", "D"})
    fake->add({.serial = std::string("SERIAL-") + name, .values = iphone_values(name), .developer_mode = true});
  const DeviceSetupResult result = run();
  EXPECT_EQ(result.code, "ios_developer_mode_enabled");
  EXPECT_EQ(result.message, "已完成 A、B、C 的 USB 配對。已偵測到開發者模式開啟，可以直接連接裝置。");
  EXPECT_EQ(result.devices->size(), 4u);
}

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

}  // namespace
}  // namespace tarvolo
