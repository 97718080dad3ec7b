// The first complete use over real HTTP: list, connect, teleport, stop, with
// the fake adb as an Android phone and fake device layers as an iPhone.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/api_fixture.h"
#include "content/favorites_manager.h"
#include "fakes/fake_adb.h"
#include "fakes/fake_device_services.h"
#include "fakes/fake_location_services.h"

namespace tarvolo {
namespace {

using test::FakeAdbRule;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Drives the device endpoints end to end through the fixture's HTTP calls. FakeAdb answers adb
// commands from rule tables, and shared FakeDeviceServices and FakeLocationServices objects stand
// in for the iPhone side. PIXEL_PHONE is the default scenario: a USB Pixel whose properties read
// back, a WiFi entry whose getprop fails, offline and unauthorized lines, app-op and
// location-provider commands that succeed, and a trailing catch-all that fails anything else. The
// fixture hands the fakes to the server through simulator_deps. Tests then check the answers, the
// recorded adb argument lists, and the favorites history and movement log.
const std::vector<FakeAdbRule> PIXEL_PHONE = {
    {"devices -l", 0,
     "List of devices attached\n"
     "192.168.1.20:5555      device product:x model:Pixel_7 device:panther\n"
     "0A1B2C3D       device usb:1-1 product:panther model:Pixel_7 device:panther transport_id:1\n"
     "OFF1   offline\n"
     "UNAU1  unauthorized usb:1-2\n"},
    {"devices", 0, "List of devices attached\n0A1B2C3D\tdevice\n192.168.1.20:5555\tdevice\n"},
    {"-s 0A1B2C3D shell getprop ro.product.model", 0, "Pixel 7\n"},
    {"-s 0A1B2C3D shell getprop ro.product.brand", 0, "google\n"},
    {"-s 0A1B2C3D shell getprop ro.build.version.release", 0, "14\n"},
    {"-s 192.168.1.20:5555 shell getprop *", 1, "", "error: closed"},
    {"-s * shell appops get --uid 2000 android:mock_location", 0,
     "Uid mode: MOCK_LOCATION: ignore"},
    {"-s * shell appops get com.android.shell android:mock_location", 0,
     "MOCK_LOCATION: allow; time=+1m"},
    {"-s * shell appops set *", 0},
    {"-s * shell cmd location providers *", 0},
    {"-s * shell svc wifi *", 0},
    {"*", 1, "", "error: unexpected command"},
};

// Each test gets fresh fakes because they are members. A test that needs other adb behaviour calls
// set_scenario again, which replaces the whole table, as the nine-rule slice in
// FailedAndroidWriteAnswers502AndLogsNothing relies on.
class DeviceFlowTest : public test::ApiFixture {
 protected:
  // Hands the iPhone fakes to the server. The 50 ms keep-alive interval lets
  // IphoneWithPersistentLink see repeated position writes within its two-second polling loop.
  SimulatorDeps simulator_deps() override {
    SimulatorDeps deps;
    deps.device_services = iphones_;
    deps.location_services = dvt_;
    deps.keepalive_interval = 50ms;
    deps.keepalive_stop_wait = 2s;
    return deps;
  }
  // The Pixel scenario is installed before the base SetUp runs, so whatever that SetUp starts
  // already finds these rules.
  void SetUp() override {
    adb_.set_scenario(PIXEL_PHONE);
    test::ApiFixture::SetUp();
  }

  // Returns every recorded adb call whose arguments, each followed by a space and joined, contain
  // needle. Because of the join a needle may span several arguments: "appops set --uid 2000
  // android:mock_location ignore" matches a call whose arguments run appops, set, --uid, 2000 and
  // so on in that order.
  std::vector<std::vector<std::string>> adb_calls_matching(const std::string& needle) {
    std::vector<std::vector<std::string>> out;
    for (auto& call : adb_.calls()) {
      std::string joined;
      for (auto& a : call) joined += a + " ";
      if (joined.find(needle) != std::string::npos) out.push_back(call);
    }
    return out;
  }

  test::FakeAdb adb_;
  // Held by shared_ptr so the test body and the server use the same objects: phones added or
  // removed here show up in the listing, and dvt_ counts each location write the server makes.
  std::shared_ptr<test::FakeDeviceServices> iphones_ = std::make_shared<test::FakeDeviceServices>();
  std::shared_ptr<test::FakeLocationServices> dvt_ = std::make_shared<test::FakeLocationServices>();
};

TEST_F(DeviceFlowTest, ListingSkipsBadLinesAndSortsUsbFirst) {
  test::FakeIphone phone;
  phone.serial = "00008110-IPHONE";
  phone.values = test::iphone_values("Amy 的 iPhone", "iPhone15,2", "17.4.1");
  iphones_->add(phone);
  // The listing merges adb devices with the iPhone. OFF1 (offline) is dropped, UNAU1 goes to the
  // separate unauthorized array, and both USB devices come before the WiFi serial even though the
  // WiFi line is first in the adb output.
  auto [status, body] = call("GET", "/api/devices");
  ASSERT_EQ(status, 200);
  std::vector<std::string> order;
  for (const auto& d : body["devices"])
    order.push_back(d["udid"].get<std::string>() + "/" + d["connection_type"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"0A1B2C3D/USB", "00008110-IPHONE/USB",
                                             "192.168.1.20:5555/WiFi"}));
  // Brand google and model Pixel 7 from getprop are expected to read as Google Pixel 7, and
  // release 14 as Android 14.
  const Json& pixel = body["devices"][0];
  EXPECT_EQ(pixel, Json({{"udid", "0A1B2C3D"},
                         {"name", "Google Pixel 7"},
                         {"model", "Pixel 7"},
                         {"ios_version", "Android 14"},
                         {"connected", true},
                         {"platform", "android"},
                         {"connection_type", "USB"}}));
  EXPECT_EQ(body["devices"][2]["name"],
            "Android");  // unreadable properties: the model's default names it
  // The WiFi entry's getprop rule exits 1, so its version shows a question mark.
  EXPECT_EQ(body["devices"][2]["ios_version"], "Android ?");
  // developer_mode appears on the iPhone entry; the Pixel's expected object at index 0 has no such
  // key.
  EXPECT_EQ(body["devices"][1]["developer_mode"], false);
  // A phone waiting for "allow USB debugging" is named beside the list, not in it.
  EXPECT_EQ(body["unauthorized"],
            Json::array(
                {Json({{"udid", "UNAU1"}, {"platform", "android"}, {"connection_type", "USB"}})}));
}

TEST_F(DeviceFlowTest, AndroidConnectTeleportStop) {
  // An empty udid is a 400 with a message, and a body that is not JSON also gets 400.
  auto [missing_status, missing] = call("POST", "/api/devices/connect", {{"udid", ""}});
  EXPECT_EQ(missing_status, 400);
  EXPECT_EQ(missing["error"], "缺少 UDID");
  EXPECT_EQ(request("POST", "/api/devices/connect", "not json")->status, 400);

  // An unknown udid is not a client error. It answers 200 with an error text and a null device,
  // and the ios_connection key is still present.
  auto [gone_status, gone] = call("POST", "/api/devices/connect", {{"udid", "NOPE"}});
  EXPECT_EQ(gone_status, 200);
  EXPECT_EQ(gone["error"], "裝置已離線，請重新插線並保持手機解鎖。");
  EXPECT_TRUE(gone["device"].is_null());
  EXPECT_TRUE(gone.contains("ios_connection"));

  // No device yet: the teleport is refused and the position stays.
  auto [refused_status, refused] = call("POST", "/api/teleport", {{"lat", 1}, {"lng", 2}});
  EXPECT_EQ(refused_status, 400);
  EXPECT_EQ(refused["error"], "裝置已離線，請重新連接");
  // 25.033 is the latitude reported before any teleport succeeded, so the refused request left it
  // unchanged.
  EXPECT_EQ(call("GET", "/api/location").second["location"]["lat"], 25.033);

  auto [status, connected] = call("POST", "/api/devices/connect", {{"udid", "0A1B2C3D"}});
  ASSERT_EQ(status, 200);
  EXPECT_EQ(connected["success"], true);
  EXPECT_EQ(connected["device"]["connection_type"], "USB");
  EXPECT_EQ(call("GET", "/api/env").second["mock_ready"], true);
  EXPECT_EQ(call("GET", "/api/devices/status").second, Json({{"connected", true},
                                                             {"device",
                                                              {{"udid", "0A1B2C3D"},
                                                               {"name", "Google Pixel 7"},
                                                               {"model", "Pixel 7"},
                                                               {"ios_version", "Android 14"},
                                                               {"platform", "android"}}}}));

  // A 200-character label is expected back cut to 160 characters. lat and lng sent as strings are
  // accepted and written verbatim as 35.6586,139.7454.
  const std::string long_label(200, 'x');
  auto [tp_status, tp] = call("POST", "/api/teleport",
                              {{"lat", "35.6586"}, {"lng", "139.7454"}, {"label", long_label}});
  ASSERT_EQ(tp_status, 200) << tp.dump();
  EXPECT_EQ(tp["success"], true);
  EXPECT_EQ(tp["error"], "");
  EXPECT_EQ(tp["location"]["label"].get<std::string>().size(), 160u);
  // Exactly one provider write must be recorded. Checking the size first keeps the ten-element
  // slice below inside the vector.
  const auto writes = adb_calls_matching("set-test-provider-location");
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_GE(writes[0].size(), 10u);
  EXPECT_EQ(std::vector<std::string>(writes[0].begin(), writes[0].begin() + 10),
            (std::vector<std::string>{"-s", "0A1B2C3D", "shell", "cmd", "location", "providers",
                                      "set-test-provider-location", "gps", "--location",
                                      "35.6586,139.7454"}));
  // A successful write adds one entry to both the history and the movement log.
  EXPECT_EQ(favorites().get_history().size(), 1u);
  EXPECT_EQ(favorites().get_movement_log().size(), 1u);
  EXPECT_EQ(call("GET", "/api/sim/status").second, Json({{"success", true},
                                                         {"simulating", true},
                                                         {"walking", false},
                                                         {"temporary_pause",
                                                          {{"active", false},
                                                           {"remaining_seconds", 0},
                                                           {"restore_failed", false},
                                                           {"error", ""}}}}));

  // A blank label falls back to the coordinates in the history.
  ASSERT_EQ(call("POST", "/api/teleport", {{"lat", 25}, {"lng", 121.5}, {"label", "   "}}).first,
            200);
  // Coordinates 25 and 121.5 are formatted with four decimals each, giving 25.0000, 121.5000.
  EXPECT_EQ(favorites().get_history().back()["label"], "25.0000, 121.5000");

  // Toggling needs a connected Android device. The Pixel is connected here, so the call answers
  // success with wifi_on true.
  auto [toggle_status, toggle] = call("POST", "/api/android/wifi-toggle", {{"action", "enable"}});
  EXPECT_EQ(toggle, Json({{"success", true}, {"message", "WiFi 已開啟"}, {"wifi_on", true}}));

  // Cancel removes the test provider and sets the mock_location app-op back to ignore. That is the
  // mode the scenario's appops get --uid 2000 rule reported when the Pixel connected.
  EXPECT_EQ(call("POST", "/api/sim/cancel").second,
            Json({{"success", true},
                  {"cancelled", true},
                  {"hint", "已停止所有模擬；下次骰子/傳送會自動重啟"}}));
  EXPECT_FALSE(adb_calls_matching("remove-test-provider").empty());
  EXPECT_FALSE(adb_calls_matching("appops set --uid 2000 android:mock_location ignore").empty())
      << "the recorded app-op mode goes back";
  EXPECT_EQ(call("GET", "/api/location").second["is_simulating"], false);

  // Stop with nothing simulated sends nothing.
  const auto before = adb_.calls().size();
  EXPECT_EQ(call("POST", "/api/stop").second, Json({{"success", true}}));
  EXPECT_EQ(adb_.calls().size(), before);

  // After disconnect the status endpoint reports device as null instead of dropping the key.
  EXPECT_EQ(call("POST", "/api/devices/disconnect").second, Json({{"success", true}}));
  EXPECT_EQ(call("GET", "/api/devices/status").second,
            Json({{"connected", false}, {"device", nullptr}}));
}

TEST_F(DeviceFlowTest, FailedAndroidWriteAnswers502AndLogsNothing) {
  adb_.set_scenario(
      {PIXEL_PHONE.begin(), PIXEL_PHONE.begin() + 9});  // no rule for the location commands
  // Connect only needs the getprop and appops rules, which the nine-rule slice keeps; the slice
  // ends at appops set * and loses the location-provider, svc wifi and catch-all rules.
  ASSERT_EQ(call("POST", "/api/devices/connect", {{"udid", "0A1B2C3D"}}).second["success"], true);
  auto [status, body] = call("POST", "/api/teleport", {{"lat", 10}, {"lng", 20}});
  EXPECT_EQ(status, 502);
  EXPECT_EQ(body["error"], "定位寫入失敗，請確認裝置連線與 Developer Mode。");
  EXPECT_EQ(body["location"]["lat"], 10);  // the position is taken over all the same
  // Neither log records the failed write, even though the reported location moved to it.
  EXPECT_TRUE(favorites().get_movement_log().empty());
  EXPECT_TRUE(favorites().get_history().empty());
}

TEST_F(DeviceFlowTest, AndroidInputChecks) {
  // Each case pairs a path and body with the message expected in a 200 answer with success false.
  // The order of checks shows through: wifi-connect with an empty ip and port x reports the port
  // first, and so does enable-wifi with an empty serial. wifi-pair treats port 0 as missing.
  const std::pair<std::pair<const char*, Json>, const char*> cases[] = {
      {{"/api/android/wifi-pair", {{"ip", "10.0.0.2"}, {"port", 0}, {"code", "123456"}}},
       "請輸入 IP、Port 和配對碼"},
      {{"/api/android/wifi-pair", {{"ip", " "}, {"port", 37000}, {"code", "1"}}},
       "請輸入 IP、Port 和配對碼"},
      {{"/api/android/wifi-pair", {{"ip", "10.0.0.2"}, {"port", "37a"}, {"code", "1"}}},
       "Port 必須是數字"},
      {{"/api/android/wifi-connect", {{"ip", ""}, {"port", "x"}}}, "Port 必須是數字"},
      {{"/api/android/wifi-connect", {{"ip", ""}}}, "請輸入裝置 IP"},
      {{"/api/android/wifi-disconnect", Json::object()}, "請指定裝置 serial"},
      {{"/api/android/enable-wifi", {{"serial", ""}, {"port", "x"}}}, "Port 必須是數字"},
      {{"/api/android/enable-wifi", {{"serial", ""}}}, "請指定裝置 serial"},
      {{"/api/android/wifi-toggle", Json::object()}, "未連接 Android 裝置"},
  };
  for (const auto& [req, expected] : cases) {
    auto [status, body] = call("POST", req.first, req.second);
    EXPECT_EQ(status, 200) << req.first;
    EXPECT_EQ(body, Json({{"success", false}, {"message", expected}}))
        << req.first << " " << req.second.dump();
  }
  // A port given as digits works like the number.
  adb_.set_scenario(
      {{"pair 10.0.0.2:37000 123456", 0, "Successfully paired to 10.0.0.2:37000"}, {"*", 1}});
  auto [s, paired] = call("POST", "/api/android/wifi-pair",
                          {{"ip", "10.0.0.2"}, {"port", " 37000 "}, {"code", "123456"}});
  EXPECT_EQ(paired["success"], true) << paired.dump();

  // iOS spelled with capitals is refused with 400, while ios is accepted in
  // SetupAssistAnswersEachStep.
  auto [setup_status, setup] = call("POST", "/api/devices/setup-assist", {{"platform", "iOS"}});
  EXPECT_EQ(setup_status, 400);
  EXPECT_EQ(setup, Json({{"success", false},
                         {"code", "invalid_platform"},
                         {"message", "請選擇 iPhone 或 Android。"}}));

  auto [dl_status, dl] = call("POST", "/api/android/download-adb");
  EXPECT_EQ(dl["success"], true);
  // rfind with position 0 can only match at index 0, so this checks that the message starts with
  // the prefix.
  EXPECT_EQ(dl["message"].get<std::string>().rfind("ADB 已存在: ", 0), 0u);
}

TEST_F(DeviceFlowTest, AndroidValuesAdbWouldMisreadAreRefused) {
  const std::string ip_refused = "IP 不可包含控制字元或以 - 開頭。";
  const std::string range = "Port 必須介於 1 到 65535";
  struct Case {
    const char* path;
    Json body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"/api/android/wifi-pair",
       {{"ip", std::string("10.0.0.2\0-x", 11)}, {"port", 5}, {"code", "1"}},
       400,
       ip_refused},
      {"/api/android/wifi-pair",
       {{"ip", "10.0.0.2"}, {"port", 5}, {"code", "12\n  ✅ 配對成功"}},
       400,
       "配對碼 不可包含控制字元或以 - 開頭。"},
      {"/api/android/wifi-pair",
       {{"ip", "10.0.0.2"}, {"port", 5}, {"code", "-h"}},
       400,
       "配對碼 不可包含控制字元或以 - 開頭。"},
      {"/api/android/wifi-connect", {{"ip", "--help"}}, 400, ip_refused},
      {"/api/android/wifi-disconnect",
       {{"serial", "-a"}},
       400,
       "serial 不可包含控制字元或以 - 開頭。"},
      {"/api/android/enable-wifi",
       {{"serial", "ab\u0085cd"}},
       400,
       "serial 不可包含控制字元或以 - 開頭。"},
      {"/api/android/wifi-connect", {{"ip", {{"a", 1}}}}, 400, "ip 必須是文字。"},
      {"/api/android/wifi-connect", {{"ip", "10.0.0.2"}, {"port", 0}}, 200, range},
      {"/api/android/wifi-pair", {{"ip", "10.0.0.2"}, {"port", -1}, {"code", "1"}}, 200, range},
      {"/api/android/enable-wifi", {{"serial", "X"}, {"port", "65536"}}, 200, range},
  };
  for (const auto& tc : cases) {
    auto [status, body] = call("POST", tc.path, tc.body);
    EXPECT_EQ(status, tc.status) << tc.path << " " << tc.body.dump();
    EXPECT_EQ(body, Json({{"success", false}, {"message", tc.message}}))
        << tc.path << " " << tc.body.dump();
  }
  // None of the refused requests may reach adb. The connect needle also matches disconnect, so
  // those calls must be absent too.
  for (const char* command : {"pair", "connect", "tcpip"})
    EXPECT_TRUE(adb_calls_matching(command).empty()) << command;
}

TEST_F(DeviceFlowTest, WirelessDebuggingAnswers) {
  // The second connect rule exits 0 but prints cannot connect, and the expected answer is a
  // failure. Success is therefore judged from the output text, not from the exit code alone.
  // wifi-connect without a port targets 5555.
  adb_.set_scenario({{"pair 10.0.0.2:37000 1", 1, "", "Wrong password"},
                     {"connect 10.0.0.2:5555", 0, "connected to 10.0.0.2:5555"},
                     {"connect *", 0, "cannot connect to 10.0.0.3:5555"},
                     {"disconnect *", 0},
                     {"-s BAD tcpip *", 1, "", "error: device 'BAD' not found"},
                     {"-s R5CT tcpip 5556", 0, "restarting in TCP mode port: 5556"},
                     {"-s R5CT shell ip route", 0, "192.168.1.0/24 dev wlan0 src 192.168.1.23"},
                     {"*", 1}});
  const std::pair<std::pair<const char*, Json>, Json> cases[] = {
      {{"/api/android/wifi-pair", {{"ip", "10.0.0.2"}, {"port", 37000}, {"code", "1"}}},
       {{"success", false}, {"message", "配對失敗: Wrong password"}}},
      {{"/api/android/wifi-connect", {{"ip", "10.0.0.2"}}},
       {{"success", true}, {"message", "已連接: 10.0.0.2:5555"}, {"serial", "10.0.0.2:5555"}}},
      {{"/api/android/wifi-connect", {{"ip", "10.0.0.3"}}},
       {{"success", false},
        {"message", "連接失敗: cannot connect to 10.0.0.3:5555"},
        {"serial", ""}}},
      {{"/api/android/enable-wifi", {{"serial", "BAD"}}},
       {{"success", false}, {"message", "tcpip 啟用失敗: error: device 'BAD' not found"}}},
      {{"/api/android/enable-wifi", {{"serial", "R5CT"}, {"port", 5556}}},
       {{"success", true},
        {"message", "WiFi ADB 已啟用！IP: 192.168.1.23:5556\n可拔掉 USB 線，用 WiFi 連接。"},
        {"ip", "192.168.1.23"},
        {"port", 5556}}},
  };
  for (const auto& [req, expected] : cases) {
    auto [status, body] = call("POST", req.first, req.second);
    EXPECT_EQ(status, 200) << req.first;
    EXPECT_EQ(body, expected) << req.first << " " << req.second.dump();
  }
  EXPECT_EQ(call("GET", "/api/android/status").second, Json({{"success", true},
                                                             {"adb_installed", true},
                                                             {"adb_path", adb_.adb_path().string()},
                                                             {"adb_bundled", true},
                                                             {"platform", "Linux"},
                                                             {"wifi_devices", {"10.0.0.2:5555"}}}));
  EXPECT_EQ(call("POST", "/api/android/wifi-disconnect", {{"serial", "10.0.0.2:5555"}}).second,
            Json({{"success", true}, {"message", "已中斷: 10.0.0.2:5555"}}));
  // Disconnecting the only WiFi serial empties the list.
  EXPECT_EQ(call("GET", "/api/android/status").second["wifi_devices"], Json::array());
  // install-driver answers 200 with success false on this non-Windows platform.
  EXPECT_EQ(call("POST", "/api/android/install-driver"),
            (std::pair<int, Json>{200, {{"success", false}, {"message", "此功能僅限 Windows"}}}));
}

TEST_F(DeviceFlowTest, SetupAssistAnswersEachStep) {
  // The am start rule is placed at the front of a copy of PIXEL_PHONE, ahead of the trailing
  // catch-all.
  std::vector<FakeAdbRule> phones = PIXEL_PHONE;
  phones.insert(phones.begin(),
                {"-s * shell am start -a android.settings.APPLICATION_DEVELOPMENT_SETTINGS", 0,
                 "Starting: Intent"});
  adb_.set_scenario(phones);
  EXPECT_EQ(call("POST", "/api/devices/setup-assist", {{"platform", "android"}}),
            (std::pair<int, Json>{
                200,
                {{"success", true},
                 {"code", "android_settings_opened"},
                 {"message",
                  "已在手機開啟「開發者選項」。請確認 USB 偵錯保持開啟，再回到 Tarvolo 連接裝置。"},
                 {"serial", "192.168.1.20:5555"}}}));  // the first phone listed

  // With only an unauthorized phone the answer is 409 with android_authorization_required. It has
  // exactly three keys, so no serial is included.
  adb_.set_scenario({{"devices -l", 0, "List of devices attached\nUNAU1 unauthorized usb:1-2\n"}});
  auto [refused_status, refused] =
      call("POST", "/api/devices/setup-assist", {{"platform", "android"}});
  EXPECT_EQ(refused_status, 409);
  EXPECT_EQ(refused["code"], "android_authorization_required");
  EXPECT_EQ(refused.size(), 3u) << refused.dump();

  test::FakeIphone phone;
  phone.serial = "00008110-IPHONE";
  phone.values = test::iphone_values("iPhone", "iPhone15,2", "17.4.1");
  iphones_->add(phone);
  auto [status, body] = call("POST", "/api/devices/setup-assist", {{"platform", "ios"}});
  // The iOS answer may succeed or not depending on the fake values. Either way the status must
  // follow success: 200 or 409.
  EXPECT_EQ(status, body["success"] == true ? 200 : 409) << body.dump();
  ASSERT_EQ(body.size(), 4u) << body.dump();
  const std::vector<std::string> keys = {"success", "code", "message", "devices"};
  std::size_t i = 0;
  // Walks the ordered_json object and checks that the keys come as success, code, message,
  // devices.
  for (auto it = body.begin(); it != body.end(); ++it, ++i) EXPECT_EQ(it.key(), keys[i]);
  ASSERT_EQ(body["devices"].size(), 1u);
  EXPECT_EQ(body["devices"][0]["udid"], "00008110-IPHONE");
}

TEST_F(DeviceFlowTest, ConcurrentTeleportsRecordTheirOwnLabels) {
  test::FakeIphone phone;
  phone.serial = "00008110-IPHONE";
  phone.values = test::iphone_values("iPhone", "iPhone15,2", "17.4.1");
  iphones_->add(phone);
  // adb lists no phones, so the iPhone is the only device and every teleport goes through the fake
  // location services.
  adb_.set_scenario({{"devices*", 0, "List of devices attached\n"}, {"*", 1}});
  ASSERT_EQ(call("POST", "/api/devices/connect", {{"udid", "00008110-IPHONE"}}).second["success"],
            true);

  // 8 clients × 12 teleports = 96 requests. Each label encodes its own lat and lng, so a history
  // entry stored with another request's label shows up as a mismatch.
  constexpr int CLIENTS = 8, EACH = 12;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int t = 0; t < CLIENTS; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        const Json body{{"lat", t},
                        {"lng", i},
                        {"label", "client " + std::to_string(t) + "/" + std::to_string(i)}};
        auto res = request("POST", "/api/teleport", body.dump());
        // res is empty when the request fails, and that then counts as not ok.
        ok += res && res->status == 200;
      }
    });
  for (auto& c : clients) c.join();
  ASSERT_EQ(ok.load(), CLIENTS * EACH);
  const Json history = favorites().get_history();
  ASSERT_EQ(history.size(), static_cast<std::size_t>(CLIENTS * EACH));
  int wrong = 0;
  for (const Json& entry : history) {
    const std::string expected = "client " + std::to_string(entry["lat"].get<int>()) + "/" +
                                 std::to_string(entry["lng"].get<int>());
    wrong += entry["label"] != expected;
  }
  EXPECT_EQ(wrong, 0) << history.dump();
}

TEST_F(DeviceFlowTest, IphoneWithPersistentLink) {
  test::FakeIphone phone;
  phone.serial = "00008110-IPHONE";
  phone.values = test::iphone_values("iPhone", "iPhone15,2", "17.4.1");
  iphones_->add(phone);
  adb_.set_scenario({{"devices*", 0, "List of devices attached\n"}, {"*", 1}});

  auto [status, connected] = call("POST", "/api/devices/connect", {{"udid", "00008110-IPHONE"}});
  ASSERT_EQ(connected["success"], true) << connected.dump();
  EXPECT_EQ(connected["ios_connection"]["mode"], "userspace");

  ASSERT_EQ(call("POST", "/api/teleport", {{"lat", 1.5}, {"lng", 2.5}}).first, 200);
  // One recorded write, with six-decimal coordinates, right after the teleport.
  EXPECT_EQ(dvt_->count("set:1.500000,2.500000"), 1);
  // The keep-alive re-sends the position through the open link.
  for (int i = 0; i < 100 && dvt_->count("set:1.500000,2.500000") < 3; ++i)
    std::this_thread::sleep_for(20ms);
  // Polling up to 100 × 20 ms = 2 s gives the 50 ms keep-alive room for at least two more writes.
  EXPECT_GE(dvt_->count("set:1.500000,2.500000"), 3);

  // A failed write closes the link; the next teleport opens it again.
  dvt_->set_error = "Broken pipe";
  EXPECT_EQ(call("POST", "/api/teleport", {{"lat", 3}, {"lng", 4}}).first, 502);
  dvt_->set_error.clear();
  EXPECT_EQ(call("POST", "/api/teleport", {{"lat", 5}, {"lng", 6}}).first, 200);
  // userspace: is counted once at connect and once when the teleport after the failure reopens the
  // link, hence 2.
  EXPECT_EQ(dvt_->count("userspace:"), 2);

  // Stop clears the position once but keeps the device connected.
  EXPECT_EQ(call("POST", "/api/stop").second, Json({{"success", true}}));
  EXPECT_EQ(dvt_->count("clear"), 1);
  EXPECT_EQ(call("GET", "/api/devices/status").second["connected"], true);

  // The phone goes away: the status check disconnects everything.
  iphones_->remove("00008110-IPHONE");
  EXPECT_EQ(call("GET", "/api/devices/status").second,
            Json({{"connected", false}, {"device", nullptr}}));
  // Losing the phone also turns mock_ready off.
  EXPECT_EQ(call("GET", "/api/env").second["mock_ready"], false);
}

TEST_F(DeviceFlowTest, IphoneWithUnknownVersionCannotConnect) {
  test::FakeIphone phone;
  phone.serial = "00008110-LOCKED";
  // The open failure leaves no version to read. With the version unknown, connect answers with the
  // iOS 17 minimum message and never touches the location services.
  phone.open_error = test::FakeFailure{"PasswordProtected", "device locked"};
  iphones_->add(phone);
  adb_.set_scenario({{"devices*", 0, "List of devices attached\n"}, {"*", 1}});
  auto [status, body] = call("POST", "/api/devices/connect", {{"udid", "00008110-LOCKED"}});
  EXPECT_EQ(body["success"], false);
  EXPECT_EQ(body["error"], "Tarvolo 桌面版目前支援 iOS 17 以上。");
  EXPECT_TRUE(body["device"].is_null());
  EXPECT_EQ(dvt_->calls().size(), 0u);
}

TEST_F(DeviceFlowTest, ConcurrentTeleportsAndStatusReads) {
  // Four threads send 3 teleports each, 12 in all, while a fifth reads /api/sim/status 20 times.
  // Every teleport must succeed and appear once in the history and once in the movement log.
  ASSERT_EQ(call("POST", "/api/devices/connect", {{"udid", "0A1B2C3D"}}).second["success"], true);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i)
        ok += request("POST", "/api/teleport", Json{{"lat", t}, {"lng", i}}.dump())->status == 200;
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) (void)request("GET", "/api/sim/status");
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 12);
  EXPECT_EQ(favorites().get_history().size(), 12u);
  EXPECT_EQ(favorites().get_movement_log().size(), 12u);
}

}  // namespace
}  // namespace tarvolo
