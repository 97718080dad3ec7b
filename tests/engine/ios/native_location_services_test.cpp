#include "engine/ios/native_location_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "engine/ios/native_rsd_endpoint.h"
#include "engine/ios/tcp_stream.h"
#include "engine/persistent_gps.h"
#include "fakes/fake_iphone.h"

namespace tarvolo::ios {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeIphonePeer;
using test::FakePeerOptions;
using test::FakeTunneld;

NativeLocationOptions short_options(const FakeTunneld& daemon) {
  NativeLocationOptions options;
  options.tunneld_address = daemon.address();
  options.tunneld_timeout = 1s;
  options.connect_timeout = 1s;
  options.handshake_timeout = 2s;
  options.reply_timeout = 2s;
  return options;
}

PersistentGpsBudgets short_budgets() {
  PersistentGpsBudgets budgets;
  budgets.open = 5s;
  budgets.write = 3s;
  budgets.close = 2s;
  budgets.loop_join = 2s;
  return budgets;
}

// A fake phone behind a fake tunnel daemon.
struct Phone {
  explicit Phone(FakePeerOptions options = {})
      : peer(options), daemon(FakeTunneld::listing(peer.options().udid, peer.rsd_port())) {}
  FakeIphonePeer peer;
  FakeTunneld daemon;
  [[nodiscard]] std::string udid() const { return peer.options().udid; }
};

TEST(NativeLocationServicesTest, OpensTheInstrumentThroughTheDaemon) {
  Phone phone;
  NativeLocationServices services(short_options(phone.daemon));
  EXPECT_TRUE(services.available());
  const auto endpoints = services.list_tunneld_endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0]->udid(), phone.udid());
  auto dvt = services.open_dvt(*endpoints[0]);
  auto instrument = dvt->open_location_instrument();
  instrument->set(35.6812, 139.7671);
  instrument->clear();
  instrument->close();
  dvt->close();
  ASSERT_TRUE(phone.peer.log().wait_for("cancel", 1, 1s));
  ASSERT_TRUE(phone.peer.log().wait_for("handshake", 1, 1s));  // logged by the discovery side
  auto names = phone.peer.log().names();
  std::erase(names, "handshake");
  EXPECT_EQ(names, (std::vector<std::string>{"capabilities", "channel", "set", "clear", "cancel"}));
}

TEST(NativeLocationServicesTest, MissingInstrumentsServiceNamesTheDiskImage) {
  FakePeerOptions options;
  options.offer_dtx_service = false;
  Phone phone(options);
  NativeLocationServices services(short_options(phone.daemon));
  const auto endpoints = services.list_tunneld_endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  std::string text;
  try {
    (void)services.open_dvt(*endpoints[0]);
  } catch (const std::runtime_error& e) {
    text = e.what();
  }
  EXPECT_EQ(text, missing_dtx_service_text());
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(lower.find("developer disk image"), std::string::npos);
  // Words the connection maps to other advice must stay out of it.
  for (const char* word : {"developer mode", "pair", "trust", "locked", "passcode"})
    EXPECT_EQ(lower.find(word), std::string::npos) << word;
  EXPECT_EQ(PersistentGPS::_friendly_connection_error(text, "userspace"), "iPhone 開發者連線建立失敗：" + text);
  EXPECT_EQ(phone.peer.dtx_connections(), 0);
}

TEST(NativeLocationServicesTest, RefusesForeignEndpointsAndMissingTunnels) {
  struct Foreign : RsdEndpoint {
    std::string udid() const override { return "X"; }
    void close() override {}
  } foreign;
  NativeLocationServices services;
  EXPECT_THROW((void)services.open_dvt(foreign), std::invalid_argument);
  try {
    (void)services.create_userspace_tunnel("X");
    FAIL() << "userspace tunnel without a factory";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "userspace tunnel unavailable");
  }
}

TEST(NativePersistentGpsTest, Ios172ConnectsThroughTheDaemon) {
  Phone phone;
  PersistentGPS gps(std::make_shared<NativeLocationServices>(short_options(phone.daemon)), short_budgets());
  ASSERT_TRUE(gps.available());
  ASSERT_TRUE(gps.connect(phone.udid(), "17.2")) << gps.last_error();
  EXPECT_EQ(gps.connection_mode(), "privileged_tunnel");
  EXPECT_TRUE(gps.set_location(25.047675, 121.517055));
  EXPECT_TRUE(gps.clear_location());
  gps.disconnect();
  EXPECT_FALSE(gps.connected());
  ASSERT_TRUE(phone.peer.log().wait_for("cancel", 1, 1s));
  const auto calls = phone.peer.log().calls();
  const auto set = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.name == "set"; });
  ASSERT_NE(set, calls.end());
  EXPECT_EQ(set->lat, 25.047675);
  EXPECT_EQ(set->lng, 121.517055);
  EXPECT_EQ(calls.back().name, "cancel");
}

TEST(NativePersistentGpsTest, Ios174FallsBackToTheDaemonWhenTheUserspaceTunnelFails) {
  Phone phone;
  int attempts = 0;
  auto services = std::make_shared<NativeLocationServices>(
      short_options(phone.daemon), [&](const std::string&) -> std::unique_ptr<UserspaceTunnel> {
        ++attempts;
        throw std::runtime_error("CoreDeviceProxy did not start");
      });
  PersistentGPS gps(services, short_budgets());
  ASSERT_TRUE(gps.connect(phone.udid(), "17.4.1")) << gps.last_error();
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(gps.connection_mode(), "privileged_tunnel");
  EXPECT_TRUE(gps.set_location(1.5, 2.5));
  gps.disconnect();
}

TEST(NativePersistentGpsTest, PulledCableFailsTheWriteAndClosesTheLink) {
  FakePeerOptions options;
  options.close_after_messages = 3;  // capabilities, channel, one write
  Phone phone(options);
  PersistentGPS gps(std::make_shared<NativeLocationServices>(short_options(phone.daemon)), short_budgets());
  ASSERT_TRUE(gps.connect(phone.udid(), "17.2")) << gps.last_error();
  EXPECT_TRUE(gps.set_location(10, 20));
  const auto start = Clock::now();
  EXPECT_FALSE(gps.set_location(10.1, 20.1));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(gps.connected());
  EXPECT_EQ(gps.connection_mode(), "disconnected");
}

TEST(NativePersistentGpsTest, NoDaemonGivesTheOldIosText) {
  uint16_t port;
  {
    test::LoopbackListener gone;
    port = gone.port();
  }
  NativeLocationOptions options;
  options.tunneld_address = "127.0.0.1:" + std::to_string(port);
  PersistentGPS gps(std::make_shared<NativeLocationServices>(options), short_budgets());
  EXPECT_FALSE(gps.connect("U1", "17.2"));
  EXPECT_EQ(gps.last_error(), "iOS 17.0–17.3 需要舊式管理員 tunnel；建議先將 iPhone 更新到 iOS 17.4 以上。");
}

}  // namespace
}  // namespace tarvolo::ios
