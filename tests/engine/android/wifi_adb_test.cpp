/*
 * Tests WiFiADB pairing, connecting, disconnecting, tcpip enabling and status reporting, plus the
 * Windows USB driver installer. FakeAdb matches adb argument lines, with * wildcards, to scripted
 * exit codes and output, and records each call. WifiFixture captures stdout for every test,
 * collects requested pauses instead of sleeping, and restores the adb timeout cap and download
 * settings on teardown. Timeouts come from scenarios with a fifth field of 30 while
 * set_adb_timeout_cap_for_tests(0.2) is active, and remove_adb leaves no adb at all, so calls
 * report adb_missing_message().
 */
#include "engine/android/wifi_adb.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/android/adb_tools.h"
#include "engine/android/platform_tools_download.h"
#include "engine/android/usb_driver.h"
#include "fakes/fake_adb.h"
#include "test_support.h"

namespace tarvolo {
namespace {

namespace fs = std::filesystem;
using test::FakeAdb;
using test::FakeAdbRule;

// Quiet console, empty device list, no real one-second pause.
struct WifiFixture : testing::Test {
  FakeAdb adb;
  std::vector<std::chrono::milliseconds> pauses;
  // The pause callback replaces real waiting; tests read pauses to see what WiFiADB asked for,
  // such as one second after tcpip.
  WiFiADB wifi{[this](std::chrono::milliseconds d) { pauses.push_back(d); }};
  void SetUp() override { testing::internal::CaptureStdout(); }
  void TearDown() override {
    console = testing::internal::GetCapturedStdout();
    // Without this, a failing test's captured console would be discarded unseen.
    if (HasFailure()) std::fputs(console.c_str(), stderr);  // failures print to stdout too
    // Resets globals that single tests change, so they do not leak into later tests.
    set_adb_timeout_cap_for_tests(std::nullopt);
    set_platform_tools_download_settings(std::nullopt);
  }
  std::string console;

  // No adb anywhere and a download that fails at once.
  void remove_adb() { adb.remove_adb_without_download(); }
};

using WiFiAdbPair = WifiFixture;

// Success needs exit code 0 and "paired" in either stream in any case ("PAIRED" passes); exit 1
// fails even with that text, and the failure message joins stdout and stderr with a newline when
// both are present.
TEST_F(WiFiAdbPair, JudgesExitCodeAndText) {
  struct Case {
    int exit_code;
    std::string out, err;
    bool success;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, "Successfully paired to 192.168.1.5:37000 [guid=adb-1]", "", true,
       "配對成功: 192.168.1.5:37000"},
      {0, "", "PAIRED", true, "配對成功: 192.168.1.5:37000"},
      {0, "Enter pairing code:", "", false, "配對失敗: Enter pairing code:"},
      {1, "Successfully paired", "", false, "配對失敗: Successfully paired"},
      {1, "Failed: ", "Wrong password", false, "配對失敗: Failed: \nWrong password"},
  };
  for (const Case& c : cases) {
    adb.set_scenario({{"pair 192.168.1.5:37000 123456", c.exit_code, c.out, c.err}});
    const WiFiAdbOutcome r = wifi.pair("192.168.1.5", 37000, "123456");
    EXPECT_EQ(r.ok, c.success) << c.out;
    EXPECT_EQ(r.message, c.message) << c.out;
  }
  // The pairing code is passed as its own argument after host:port.
  EXPECT_EQ(adb.calls().back(), (std::vector<std::string>{"pair", "192.168.1.5:37000", "123456"}));
}

TEST_F(WiFiAdbPair, ErrorsBecomeMessages) {
  // With the cap lowered, the scripted pair times out; the message names 15 seconds regardless of
  // the cap.
  set_adb_timeout_cap_for_tests(0.2);
  adb.set_scenario({{"pair *", 0, "", "", 30}});
  EXPECT_EQ(wifi.pair("10.0.0.5", 37000, "1"),
            (WiFiAdbOutcome{false, "配對超時（15秒），請確認配對碼是否正確"}));
  remove_adb();
  EXPECT_EQ(wifi.pair("10.0.0.5", 37000, "1"), (WiFiAdbOutcome{false, adb_missing_message()}));
}

using WiFiAdbConnect = WifiFixture;

// Success is read from the text: "connected to" or "already connected to" succeed, while "cannot
// connect" fails even with exit 0; without a port, 5555 is used, as the serial shows.
TEST_F(WiFiAdbConnect, ReadsTheAnswerNotTheExitCode) {
  struct Case {
    std::string out;
    int exit_code;
    bool success;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"already connected to 10.0.0.5:5555", 0, true, "已連接（先前）: 10.0.0.5:5555"},
      {"connected to 10.0.0.5:5555", 0, true, "已連接: 10.0.0.5:5555"},
      {"cannot connect to 10.0.0.5:5555: Connection refused (111)", 0, false,
       "連接失敗: cannot connect to 10.0.0.5:5555: Connection refused (111)"},
      {"failed to connect to '10.0.0.5:5555': Operation timed out", 1, false,
       "連接失敗: failed to connect to '10.0.0.5:5555': Operation timed out"},
  };
  for (const Case& c : cases) {
    WiFiADB fresh{[](auto) {}};  // each case starts with no devices
    adb.set_scenario({{"connect 10.0.0.5:5555", c.exit_code, c.out, ""}});
    const WiFiConnectResult r = fresh.connect("10.0.0.5");
    EXPECT_EQ(r.ok, c.success) << c.out;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.serial, c.success ? "10.0.0.5:5555" : "");
    EXPECT_EQ(fresh.wifi_devices(),
              c.success ? std::vector<std::string>{"10.0.0.5:5555"} : std::vector<std::string>{});
  }
}

// Connecting a serial already listed neither duplicates nor moves it, so the list keeps
// first-insertion order.
TEST_F(WiFiAdbConnect, DeviceListKeepsInsertionOrderAndDisconnectRemoves) {
  adb.set_scenario(
      {{"connect *", 0, "connected", ""}, {"disconnect *", 1, "", "error: no such device"}});
  (void)wifi.connect("10.0.0.9", 5555);
  (void)wifi.connect("10.0.0.5", 5556);
  (void)wifi.connect("10.0.0.9", 5555);  // again: keeps its place
  EXPECT_EQ(wifi.wifi_devices(), (std::vector<std::string>{"10.0.0.9:5555", "10.0.0.5:5556"}));

  // Whatever adb says, the serial leaves the list; a serial never connected is fine too.
  EXPECT_EQ(wifi.disconnect("10.0.0.9:5555"), (WiFiAdbOutcome{true, "已中斷: 10.0.0.9:5555"}));
  EXPECT_EQ(wifi.disconnect("never:1"), (WiFiAdbOutcome{true, "已中斷: never:1"}));
  EXPECT_EQ(wifi.wifi_devices(), (std::vector<std::string>{"10.0.0.5:5556"}));
  EXPECT_EQ(adb.calls().back(), (std::vector<std::string>{"disconnect", "never:1"}));
}

// A timed-out disconnect fails and keeps the serial listed; a connect timeout and a missing adb
// give fixed messages with an empty serial.
TEST_F(WiFiAdbConnect, ErrorsBecomeMessagesAndKeepTheList) {
  adb.set_scenario({{"connect *", 0, "connected", ""}, {"disconnect *", 0, "", "", 30}});
  (void)wifi.connect("10.0.0.5", 5555);
  set_adb_timeout_cap_for_tests(0.2);
  const WiFiAdbOutcome d = wifi.disconnect("10.0.0.5:5555");
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.message.rfind("中斷失敗: ", 0), 0u) << d.message;
  EXPECT_EQ(wifi.wifi_devices(), (std::vector<std::string>{"10.0.0.5:5555"}));

  adb.set_scenario({{"connect *", 0, "", "", 30}});
  EXPECT_EQ(wifi.connect("10.0.0.6"),
            (WiFiConnectResult{false, "連接超時，請確認 IP 和 Port", ""}));
  remove_adb();
  EXPECT_EQ(wifi.connect("10.0.0.6"), (WiFiConnectResult{false, adb_missing_message(), ""}));
  EXPECT_EQ(wifi.disconnect("10.0.0.5:5555"),
            (WiFiAdbOutcome{false, "中斷失敗: " + adb_missing_message()}));
}

using WiFiAdbTcpip = WifiFixture;

// tcpip is sent to the serial, then after a one-second pause ip route is read and the address
// after src is taken, so ifconfig is never called.
TEST_F(WiFiAdbTcpip, RouteLineGivesTheAddressWithoutIfconfig) {
  adb.set_scenario({{"-s R5CT tcpip 5555", 0, "restarting in TCP mode port: 5555", ""},
                    {"-s R5CT shell ip route", 0,
                     "192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.23", ""}});
  EXPECT_EQ(
      wifi.enable_tcpip("R5CT"),
      (TcpipResult{true, "WiFi ADB 已啟用！IP: 192.168.1.23:5555\n可拔掉 USB 線，用 WiFi 連接。",
                   "192.168.1.23", 5555}));
  EXPECT_EQ(adb.call_lines(),
            (std::vector<std::string>{"-s R5CT tcpip 5555", "-s R5CT shell ip route"}));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}));
}

// When ip route prints nothing, ifconfig wlan0 is parsed; both the "inet addr:" and "inet x/24"
// forms are understood, and with no match the result is still ok with an empty IP and the port.
TEST_F(WiFiAdbTcpip, FallsBackToIfconfigAndToNoAddress) {
  adb.set_scenario(
      {{"-s * tcpip *", 0, "", ""},
       {"-s * shell ip route", 0, "", ""},
       {"-s A shell ifconfig wlan0", 0,
        "wlan0     Link encap:Ethernet\n"
        "          inet addr:10.0.2.15  Bcast:10.0.2.255  Mask:255.255.255.0\n"
        "          inet 192.168.7.9/24 brd 192.168.7.255 scope global wlan0",
        ""},
       {"-s B shell ifconfig wlan0", 0, "wlan0: error fetching interface information", ""}});
  const TcpipResult a = wifi.enable_tcpip("A", 5556);
  EXPECT_EQ(a.ip, "192.168.7.9");  // the later line wins
  EXPECT_EQ(a.port, 5556);
  EXPECT_EQ(
      wifi.enable_tcpip("B"),
      (TcpipResult{
          true, "WiFi ADB 已啟用（port 5555），但無法自動取得 IP。\n請在手機設定中查看 WiFi IP。",
          "", 5555}));

  // A device whose ifconfig has only the "inet addr:" form still yields that address.
  adb.set_scenario(
      {{"-s * tcpip *", 0, "", ""},
       {"-s * shell ip route", 0, "", ""},
       {"-s * shell ifconfig wlan0", 0, "          inet addr:10.0.2.15  Bcast:10.0.2.255", ""}});
  EXPECT_EQ(wifi.enable_tcpip("C").ip, "10.0.2.15");
}

// A failed tcpip stops before any address lookup, and a timeout while reading ip route turns the
// whole call into a failure.
TEST_F(WiFiAdbTcpip, FailuresAnswerFalse) {
  adb.set_scenario({{"-s * tcpip *", 1, "", "error: device 'X' not found"}});
  EXPECT_EQ(wifi.enable_tcpip("X"),
            (TcpipResult{false, "tcpip 啟用失敗: error: device 'X' not found", "", 0}));
  // Only the tcpip call was made.
  EXPECT_EQ(adb.calls().size(), 1u);

  set_adb_timeout_cap_for_tests(0.2);
  adb.set_scenario({{"-s * tcpip *", 0, "", ""}, {"-s * shell ip route", 0, "", "", 30}});
  const TcpipResult r = wifi.enable_tcpip("X");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message.rfind("啟用失敗: ", 0), 0u) << r.message;
}

using WiFiAdbStatus = WifiFixture;

// bundled is true while the found adb lies inside a tools folder, as the fake's own adb does;
// platform reads Linux on this host.
TEST_F(WiFiAdbStatus, ReportsWhereAdbIsWithoutDownloading) {
  adb.set_scenario({{"connect *", 0, "connected", ""}});
  (void)wifi.connect("10.0.0.5");
  AdbStatus s = wifi.get_adb_status();
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.path, adb.adb_path().string());
  EXPECT_TRUE(s.bundled);
  EXPECT_EQ(s.platform, "Linux");
  EXPECT_EQ(s.wifi_devices, (std::vector<std::string>{"10.0.0.5:5555"}));

  // An adb outside both tools folders (reached through a link inside one is still outside).
  test::TempDir other;
  const fs::path outside = other.path() / "adb";
  fs::copy_file(adb.adb_path(), outside);
  // The bundled copy is removed so the link is what gets found; its target lies in another temp
  // dir, so status is installed but not bundled.
  AdbSearchPlaces places = adb_search_places();
  places.install_places = {adb.user_tools_dir() / "linked-adb"};
  fs::create_symlink(outside, adb.user_tools_dir() / "linked-adb");
  fs::remove(adb.adb_path());
  set_adb_search_places(places);
  s = wifi.get_adb_status();
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.bundled);

  fs::remove(adb.user_tools_dir() / "linked-adb");
  // With the link gone as well, nothing is found: not installed, empty path, not bundled.
  remove_adb();
  s = wifi.get_adb_status();
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.path, "");
  EXPECT_FALSE(s.bundled);
}

// Walks each UsbDriverOutcome: not Windows, a missing .inf, then a shell script run as pnputil
// that succeeds, exits 5, sleeps past a 0.2 s timeout, or does not exist.
TEST(UsbDriver, OutcomesAndMessages) {
  using enum UsbDriverOutcome;
  test::TempDir temp;
  UsbDriverInstall how;
  EXPECT_EQ(install_windows_usb_driver(how), (UsbDriverResult{not_windows, "此功能僅限 Windows"}));
  // The no-argument form gives the same not-Windows answer on this host.
  EXPECT_EQ(install_windows_usb_driver().message, "此功能僅限 Windows");

  how.windows = true;
  how.user_tools_dir = temp.path() / "user";
  how.resource_tools_dir = temp.path() / "resource";
  EXPECT_EQ(install_windows_usb_driver(how),
            (UsbDriverResult{
                driver_missing,
                "驅動檔案不存在。請下載 Google USB Driver 並放到 tools/usb_driver/ 目錄。"}));

  // The .inf is looked up under the resource tools folder's usb_driver directory.
  const fs::path inf = how.resource_tools_dir / "usb_driver" / "android_winusb.inf";
  fs::create_directories(inf.parent_path());
  test::write_text(inf, "[Version]");
  const fs::path pnputil = temp.path() / "pnputil";
  // Rewrites the pnputil script and makes it owner-executable before each case.
  auto script = [&](const std::string& body) {
    test::write_text(pnputil, "#!/bin/sh\n" + body + "\n");
    fs::permissions(pnputil, fs::perms::owner_all, fs::perm_options::replace);
  };
  how.pnputil = pnputil.string();
  // The script echoes its first three arguments, so the success message shows pnputil got
  // /add-driver, the .inf path and /install, followed by the stderr line.
  script("echo \"$1|$2|$3\"; echo 'Driver package added' >&2; exit 0");
  EXPECT_EQ(install_windows_usb_driver(how),
            (UsbDriverResult{installed, "驅動安裝成功！\n/add-driver|" + inf.string() +
                                            "|/install\nDriver package added"}));
  // A non-zero exit is reported as refused, with the script's output appended.
  script("echo 'Access is denied.'; exit 5");
  EXPECT_EQ(
      install_windows_usb_driver(how),
      (UsbDriverResult{refused, "驅動安裝失敗（可能需要以管理員身份執行）。\nAccess is denied."}));
  script("exec sleep 30");
  how.timeout_s = 0.2;
  EXPECT_EQ(install_windows_usb_driver(how), (UsbDriverResult{timed_out, "驅動安裝超時"}));
  // A path with no file fails to start; only the message prefix is fixed, since the rest carries
  // the start error.
  how.pnputil = (temp.path() / "missing").string();
  const UsbDriverResult missing = install_windows_usb_driver(how);
  EXPECT_EQ(missing.outcome, start_failed);
  EXPECT_EQ(missing.message.rfind("驅動安裝錯誤: ", 0), 0u) << missing.message;
}

}  // namespace
}  // namespace tarvolo
