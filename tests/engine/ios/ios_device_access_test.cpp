/*
 * Drives list_ios_devices, ios_device_is_connected, connection_label and prepare_ios_pairing
 * against a fake device service that records each call as text. Tests add fake phones per serial,
 * optionally with open, values, pairing or reveal failures. They then check the returned records,
 * the printed warnings and the recorded calls. Hold and release let a test park a call so the time
 * budgets can be exercised, and the fixture's teardown checks that every lockdown client was
 * closed, including those left by abandoned calls.
 */
#include "engine/ios/ios_device_access.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fakes/fake_device_services.h"

namespace tarvolo::ios {
namespace {

using namespace std::chrono_literals;
using test::FakeCall;
using test::FakeFailure;
using test::FakeIphone;
using test::iphone_values;

class IosDeviceAccess : public ::testing::Test {
 protected:
  // Releases any held call first so abandoned workers can finish. It then polls for up to one
  // second (100 × 10ms) before requiring that no client is still open.
  void TearDown() override {
    fake->release();
    // A call released just now may still be finishing on its worker.
    for (int i = 0; i < 100 && fake->open_clients() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fake->open_clients(), 0) << "every lockdown client is closed";
  }
  // A fresh fake per test, so recorded calls and counts never carry over.
  std::shared_ptr<test::FakeDeviceServices> fake = test::make_fake_device_services();
};

// Six entries over three serials give three records, in the order each serial first appears.
// AAAA1111's later USB entry replaces its Wi-Fi one, BBBB2222 keeps its first Wi-Fi entry, and
// CCCC3333 keeps USB over the later Wi-Fi entry.
TEST_F(IosDeviceAccess, ListsOneRecordPerSerialPreferringUsb) {
  fake->add({.serial = "AAAA1111",
             .connection_type = "Network",
             .values = iphone_values("Amy", "iPhone14,2", "17.2")});
  fake->add({.serial = "BBBB2222",
             .connection_type = "Network",
             .values = iphone_values("Bob"),
             .developer_mode = true});
  fake->add({.serial = "AAAA1111",
             .connection_type = "USB",
             .values = iphone_values("Amy (USB)", "iPhone14,2", "17.2")});
  fake->add(
      {.serial = "BBBB2222", .connection_type = "Network", .values = iphone_values("Bob again")});
  fake->add({.serial = "CCCC3333", .connection_type = "USB", .values = iphone_values("Cat")});
  fake->add(
      {.serial = "CCCC3333", .connection_type = "Network", .values = iphone_values("Cat (WiFi)")});

  const auto records = list_ios_devices(fake);
  ASSERT_EQ(records.size(), 3u);
  // The USB entry took the Wi-Fi one's place; a second Wi-Fi or a later Wi-Fi entry never replaces.
  EXPECT_EQ(
      records[0].to_json().dump(),
      R"json({"udid":"AAAA1111","name":"Amy (USB)","model":"iPhone14,2","ios_version":"17.2","platform":"ios",)json"
      R"json("connection_type":"USB","developer_mode":false})json");
  EXPECT_EQ(records[1].name, "Bob");
  // usbmuxd's Network type is shown as WiFi.
  EXPECT_EQ(records[1].connection_type, "WiFi");
  EXPECT_EQ(records[1].developer_mode, true);
  EXPECT_EQ(records[2].name, "Cat");
  EXPECT_EQ(records[2].connection_type, "USB");
  // Two opens for AAAA1111, both without pairing, show its details were read for each of its
  // entries.
  EXPECT_EQ(fake->count("open AAAA1111 pair=off"), 2);
  for (const auto& call : fake->calls()) EXPECT_EQ(call.find("pair=on"), std::string::npos) << call;
  // Listing never asks a phone to reveal Developer Mode.
  EXPECT_EQ(fake->count("reveal"), 0);
}

TEST_F(IosDeviceAccess, ConnectionTypeLabels) {
  // Network in either case and WIFI become WiFi. Every other value, the empty one included, is
  // labelled USB.
  for (const auto& [usbmux, label] :
       std::vector<std::pair<std::string, std::string>>{{"Network", "WiFi"},
                                                        {"network", "WiFi"},
                                                        {"WIFI", "WiFi"},
                                                        {"USB", "USB"},
                                                        {"", "USB"},
                                                        {"bluetooth", "USB"}})
    EXPECT_EQ(connection_label(usbmux), label) << usbmux;
}

// Each phone fails in a different place, yet every one still yields a record.
TEST_F(IosDeviceAccess, UnreadableDetailsKeepThePhoneWithDefaults) {
  fake->add({.serial = "0123456789abcdef",
             .open_error = FakeFailure{"ConnectionFailedError", "mux error"}});
  fake->add({.serial = "UNPAIRED-0001", .paired = false});
  fake->add(
      {.serial = "NOVALUES-0002", .values_error = FakeFailure{"LockdownError", "GetValue failed"}});
  fake->add({.serial = "NODEVMODE-003",
             .values = iphone_values("Dee", "iPhone12,1", "15.7"),
             .developer_mode = std::nullopt});
  fake->add({.serial = "ABSENTMAP-004", .values = nullptr, .developer_mode = true});
  fake->add({.serial = "ODDTYPES-0005", .values = {{"DeviceName", 42}, {"ProductType", ""}}});

  testing::internal::CaptureStdout();
  const auto records = list_ios_devices(fake);
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_EQ(records.size(), 6u);
  // An open failure, an unpaired phone and a values failure all fall back to the same defaults:
  // name and model iPhone, version Unknown, USB, and a null developer_mode.
  for (int i : {0, 1, 2}) {
    EXPECT_EQ(records[i].to_json().dump(), nlohmann::ordered_json({{"udid", records[i].udid},
                                                                   {"name", "iPhone"},
                                                                   {"model", "iPhone"},
                                                                   {"ios_version", "Unknown"},
                                                                   {"platform", "ios"},
                                                                   {"connection_type", "USB"},
                                                                   {"developer_mode", nullptr}})
                                               .dump());
  }
  EXPECT_EQ(records[3].name, "Dee");
  EXPECT_EQ(records[3].ios_version, "15.7");
  EXPECT_EQ(records[3].developer_mode, std::nullopt);
  EXPECT_EQ(records[4].name, "iPhone");  // an absent map counts as empty
  EXPECT_EQ(records[4].developer_mode, true);
  EXPECT_EQ(records[5].name, "iPhone");  // a value of the wrong kind is not used
  // An empty ProductType is still a string, so it is kept rather than replaced by the default.
  EXPECT_EQ(records[5].model, "");

  // Warnings name the phone by the first eight characters of its serial. For example,
  // 0123456789abcdef prints as 01234567… and NODEVMODE-003 as NODEVMOD….
  EXPECT_NE(
      out.find("⚠️  iPhone 詳細資料暫時無法讀取（01234567…）：mux error\n"),
      std::string::npos)
      << out;
  EXPECT_NE(
      out.find(
          "⚠️  iPhone 詳細資料暫時無法讀取（UNPAIRED…）：device is not paired"),
      std::string::npos);
  EXPECT_NE(
      out.find(
          "⚠️  iPhone 詳細資料暫時無法讀取（NOVALUES…）：GetValue failed\n"),
      std::string::npos);
  EXPECT_NE(
      out.find(
          "⚠️  iPhone 開發者模式狀態暫時無法讀取（NODEVMOD…）：DeveloperModeStatus"),
      std::string::npos);
  // The listing never pairs.
  EXPECT_EQ(fake->count("open UNPAIRED-0001 pair=on"), 0);
}

// Presence compares whole serials, so the prefix AAAA counts as not connected.
TEST_F(IosDeviceAccess, ListingAndPresenceFailOnlyWhenUsbmuxDoes) {
  fake->add({.serial = "AAAA1111"});
  fake->add({.serial = "BBBB2222", .connection_type = "Network"});
  EXPECT_TRUE(ios_device_is_connected(fake, "AAAA1111"));
  EXPECT_TRUE(ios_device_is_connected(fake, "BBBB2222"));
  EXPECT_FALSE(ios_device_is_connected(fake, "AAAA"));
  EXPECT_EQ(fake->count("open"), 0) << "the presence check only lists";

  // Only a failure of the listing itself makes listing or presence throw; the per-phone failures
  // above never did.
  fake->fail_listing(
      FakeFailure{"ConnectionFailedError", "usbmuxd not reachable: Connection refused"});
  EXPECT_THROW((void)list_ios_devices(fake), DeviceServicesError);
  EXPECT_THROW((void)ios_device_is_connected(fake, "AAAA1111"), DeviceServicesError);
}

TEST_F(IosDeviceAccess, BlockedListingEndsAtTheBudget) {
  fake->add({.serial = "AAAA1111"});
  // Holding open blocks the listing's detail read. The 50ms budget expires and DeviceQueryTimeout
  // is thrown while the call is still parked.
  fake->hold(FakeCall::open);
  EXPECT_THROW((void)list_ios_devices(fake, 50ms), DeviceQueryTimeout);
  // Confirms the abandoned call really reached open before the next hold is set.
  ASSERT_TRUE(fake->wait_until_held(FakeCall::open));
  // Holding list blocks the presence check itself, since presence only lists.
  fake->hold(FakeCall::list);
  EXPECT_THROW((void)ios_device_is_connected(fake, "AAAA1111", 50ms), DeviceQueryTimeout);
  fake->release();
  // Later calls work normally.
  EXPECT_TRUE(ios_device_is_connected(fake, "AAAA1111", 2s));
}

// Five phones go in. The Network entry is left out, and each of the others is opened with pairing
// on and asked to reveal Developer Mode unless it is already known to be on.
TEST_F(IosDeviceAccess, PairingPairsUsbPhonesAndRevealsDeveloperMode) {
  fake->add({.serial = "ON-000001", .values = iphone_values("On"), .developer_mode = true});
  fake->add({.serial = "OFF-00002",
             .values = iphone_values("Off", "iPhone15,2", "17.5"),
             .paired = false});
  fake->add({.serial = "WIFI-0003", .connection_type = "Network", .paired = false});
  fake->add(
      {.serial = "UNKNOWN-4", .values = iphone_values("Unk"), .developer_mode = std::nullopt});
  fake->add({.serial = "OLD-00005",
             .values = iphone_values("Old", "iPhone10,1", "15.4"),
             .reveal_error =
                 FakeFailure{"InvalidServiceError", "com.apple.amfi.lockdown: Invalid service"}});

  testing::internal::CaptureStdout();
  const auto records = prepare_ios_pairing(fake);
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_EQ(records.size(), 4u) << "Wi-Fi entries are not paired";
  EXPECT_EQ(
      records[0].to_json().dump(),
      R"({"udid":"ON-000001","name":"On","ios_version":"17.4.1","paired":true,"developer_mode_enabled":true,)"
      R"("developer_mode_revealed":false,"developer_mode_reveal_error":""})");
  // The unpaired phone is paired when opened, and its Developer Mode, known to be off, is
  // revealed.
  EXPECT_EQ(records[1].developer_mode_enabled, false);
  EXPECT_TRUE(records[1].developer_mode_revealed);
  EXPECT_EQ(records[1].ios_version, "17.5");
  EXPECT_EQ(records[2].developer_mode_enabled, std::nullopt);
  EXPECT_TRUE(records[2].developer_mode_revealed) << "an unknown status is revealed too";
  EXPECT_FALSE(records[3].developer_mode_revealed);
  // A reveal failure is recorded as the error's type name, while its message goes to stdout.
  EXPECT_EQ(records[3].developer_mode_reveal_error, "InvalidServiceError");

  // The phone with Developer Mode on is opened once with pairing on, and no reveal is sent to it.
  EXPECT_EQ(fake->count("open ON-000001 pair=on"), 1);
  EXPECT_EQ(fake->count("reveal ON-000001"), 0);
  EXPECT_EQ(fake->reveals_accepted("OFF-00002"), 1);
  EXPECT_EQ(fake->count("open WIFI-0003"), 0);
  EXPECT_NE(out.find("⚠️  無法讀取 iPhone 開發者模式狀態：DeveloperModeStatus"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find(
          "⚠️  無法讓 iPhone 顯示開發者模式選項：com.apple.amfi.lockdown: Invalid service\n"),
      std::string::npos);
}

// Phones are handled in order. The first that fails to open ends the whole step with that error
// type, so THIRD-003 is never opened.
TEST_F(IosDeviceAccess, PairingStopsAtThePhoneThatCannotBeOpened) {
  fake->add({.serial = "FIRST-001"});
  fake->add({.serial = "TRUST-002",
             .paired = false,
             .pairing_error = FakeFailure{"PairingDialogResponsePendingError",
                                          "Pairing dialog response pending"}});
  fake->add({.serial = "THIRD-003"});
  try {
    (void)prepare_ios_pairing(fake);
    FAIL() << "the pairing failure ends the step";
  } catch (const DeviceServicesError& e) {
    EXPECT_EQ(e.type_name(), "PairingDialogResponsePendingError");
  }
  EXPECT_EQ(fake->count("open THIRD-003"), 0);

  // A values failure after opening also ends it, and the client is still closed.
  fake->remove("TRUST-002");
  fake->update("THIRD-003", [](FakeIphone& p) {
    p.values_error = FakeFailure{"LockdownError", "lost"};
  });
  EXPECT_THROW((void)prepare_ios_pairing(fake), DeviceServicesError);
  // THIRD-003 was never opened in the first run, so this single close comes from the second run,
  // after its values read failed.
  EXPECT_EQ(fake->count("close THIRD-003"), 1);
}

}  // namespace
}  // namespace tarvolo::ios
