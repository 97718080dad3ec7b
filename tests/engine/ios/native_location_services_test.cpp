/*
 * Tests NativeLocationServices and PersistentGPS against a fake iPhone peer that a fake tunnel
 * daemon lists. Phone bundles the two, and short_options points the services at the daemon with
 * one- and two-second budgets. The peer logs each call it receives, so tests can check what
 * reached the phone and in what order. Other cases cover diagnosing a missing instruments service,
 * the advice text for each cause and refused endpoints. The rest check PersistentGPS using the
 * daemon tunnel, falling back to it, losing the link and reporting a missing daemon.
 */
#include "engine/ios/native_location_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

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

// Short connect, handshake and reply budgets keep the failing cases from stalling the suite.
NativeLocationOptions short_options(const FakeTunneld& daemon) {
  NativeLocationOptions options;
  options.tunneld_address = daemon.address();
  options.tunneld_timeout = 1s;
  options.connect_timeout = 1s;
  options.handshake_timeout = 2s;
  options.reply_timeout = 2s;
  return options;
}

// Open, write, close and loop-join budgets for PersistentGPS. The pulled-cable test checks that a
// failure lands well inside them.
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
  // peer is declared before daemon, so it is built first and the daemon's listing can read its
  // udid and RSD port.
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
  // Opens DTX on the listed endpoint, then drives the instrument through set, clear and close
  // before closing the connection.
  auto dvt = services.open_dvt(*endpoints[0]);
  auto instrument = dvt->open_location_instrument();
  instrument->set(35.6812, 139.7671);
  instrument->clear();
  instrument->close();
  dvt->close();
  // Waits because the peer logs asynchronously. Handshake comes from the discovery side, so it is
  // dropped before the order is compared.
  ASSERT_TRUE(phone.peer.log().wait_for("cancel", 1, 1s));
  ASSERT_TRUE(phone.peer.log().wait_for("handshake", 1, 1s));  // logged by the discovery side
  auto names = phone.peer.log().names();
  std::erase(names, "handshake");
  EXPECT_EQ(names, (std::vector<std::string>{"capabilities", "channel", "set", "clear", "cancel"}));
}

// Without the instruments service the phone is asked why: Developer Mode
// (lockdown), then the image mounter's LookupImage for a personalized image.
// Each cause has its own advice; none sends the user to Xcode.
TEST(NativeLocationServicesTest, MissingInstrumentsServiceIsDiagnosed) {
  struct Case {
    const char* what;
    std::optional<bool> developer_mode;
    bool mounted;
    std::string lookup_error;
    MissingServiceCause cause;
    bool asks_mounter;
  };
  const Case cases[] = {
      {"Developer Mode off", false, false, "", MissingServiceCause::developer_mode_off, false},
      {"no image mounted", true, false, "", MissingServiceCause::image_not_mounted, true},
      {"Developer Mode unreadable, no image", std::nullopt, false, "",
       MissingServiceCause::image_not_mounted, true},
      {"mounter answers with an error", true, false, "InternalError",
       MissingServiceCause::image_not_mounted, true},
      {"image mounted all the same", true, true, "", MissingServiceCause::unknown, true},
  };
  // Each case gets its own phone that offers no DTX service, so opening must fail, and the error
  // text shows which cause was chosen.
  for (const Case& c : cases) {
    FakePeerOptions options;
    options.offer_dtx_service = false;
    options.image_mounted = c.mounted;
    options.image_lookup_error = c.lookup_error;
    Phone phone(options);
    NativeLocationOptions native = short_options(phone.daemon);
    std::string asked_udid;
    // Stands in for the lockdown query and records which udid was asked.
    native.developer_mode = [&](const std::string& udid) {
      asked_udid = udid;
      return c.developer_mode;
    };
    NativeLocationServices services(native);
    const auto endpoints = services.list_tunneld_endpoints();
    ASSERT_EQ(endpoints.size(), 1u);
    std::string text;
    try {
      (void)services.open_dvt(*endpoints[0]);
    } catch (const std::runtime_error& e) {
      text = e.what();
    }
    // Developer Mode off stops before the image mounter. An on or unknown status goes on to
    // LookupImage. There, no mounted image or a mounter error gives image_not_mounted, and a
    // mounted image leaves the cause unknown.
    EXPECT_EQ(text, missing_dtx_service_text(c.cause)) << c.what;
    EXPECT_EQ(asked_udid, phone.udid()) << c.what;
    const auto calls = phone.peer.log().calls();
    const bool looked_up = std::any_of(calls.begin(), calls.end(), [](const test::PeerCall& call) {
      return call.name == "lookup" && call.text == "Personalized";
    });
    EXPECT_EQ(looked_up, c.asks_mounter) << c.what;
    // Diagnosis never opens a DTX connection to the phone.
    EXPECT_EQ(phone.peer.dtx_connections(), 0);
  }
}

// Every cause's text points to reconnecting, avoids Xcode, and maps to its own friendly message.
TEST(NativeLocationServicesTest, EachMissingServiceCauseHasItsOwnAdvice) {
  const MissingServiceCause causes[] = {MissingServiceCause::developer_mode_off,
                                        MissingServiceCause::image_not_mounted,
                                        MissingServiceCause::unknown};
  std::set<std::string> shown;
  for (const MissingServiceCause cause : causes) {
    const std::string text = missing_dtx_service_text(cause);
    EXPECT_EQ(text.find("Xcode"), std::string::npos) << text;
    EXPECT_NE(text.find("再按一次連線"), std::string::npos) << text;  // the next step
    shown.insert(PersistentGPS::_friendly_connection_error(text, "userspace"));
  }
  // Three causes must give three distinct friendly texts.
  EXPECT_EQ(shown.size(), std::size(causes));
  // Developer Mode gets the connection's own advice for it; the others keep
  // their text behind the general prefix instead of some unrelated advice.
  EXPECT_EQ(PersistentGPS::_friendly_connection_error(
                missing_dtx_service_text(MissingServiceCause::developer_mode_off), "userspace"),
            "iPhone 尚未開啟 Developer Mode，請在隱私權與安全性中開啟後重新啟動手機。");
  for (const MissingServiceCause cause :
       {MissingServiceCause::image_not_mounted, MissingServiceCause::unknown}) {
    const std::string text = missing_dtx_service_text(cause);
    EXPECT_EQ(PersistentGPS::_friendly_connection_error(text, "userspace"),
              "iPhone 開發者連線建立失敗：" + text);
  }
}

TEST(NativeLocationServicesTest, RefusesForeignEndpointsAndMissingTunnels) {
  // An endpoint these services did not list is rejected with invalid_argument.
  struct Foreign : RsdEndpoint {
    std::string udid() const override { return "X"; }
    void close() override {}
  } foreign;
  // Default-constructed services have no userspace tunnel factory, so creating a tunnel fails with
  // a fixed message.
  NativeLocationServices services;
  EXPECT_THROW((void)services.open_dvt(foreign), std::invalid_argument);
  try {
    (void)services.create_userspace_tunnel("X");
    FAIL() << "userspace tunnel without a factory";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "userspace tunnel unavailable");
  }
}

// On iOS 17.2 PersistentGPS goes through the privileged daemon tunnel, and the exact coordinates
// reach the phone's set call.
TEST(NativePersistentGpsTest, Ios172ConnectsThroughTheDaemon) {
  Phone phone;
  PersistentGPS gps(std::make_shared<NativeLocationServices>(short_options(phone.daemon)),
                    short_budgets());
  ASSERT_TRUE(gps.available());
  ASSERT_TRUE(gps.connect(phone.udid(), "17.2")) << gps.last_error();
  EXPECT_EQ(gps.connection_mode(), "privileged_tunnel");
  EXPECT_TRUE(gps.set_location(25.047675, 121.517055));
  EXPECT_TRUE(gps.clear_location());
  gps.disconnect();
  EXPECT_FALSE(gps.connected());
  ASSERT_TRUE(phone.peer.log().wait_for("cancel", 1, 1s));
  const auto calls = phone.peer.log().calls();
  const auto set =
      std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.name == "set"; });
  ASSERT_NE(set, calls.end());
  EXPECT_EQ(set->lat, 25.047675);
  EXPECT_EQ(set->lng, 121.517055);
  // Disconnect ends with the channel being cancelled.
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
  // 17.4.1 tries the userspace tunnel once, then falls back to the daemon and still connects.
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(gps.connection_mode(), "privileged_tunnel");
  EXPECT_TRUE(gps.set_location(1.5, 2.5));
  gps.disconnect();
}

TEST(NativePersistentGpsTest, PulledCableFailsTheWriteAndClosesTheLink) {
  FakePeerOptions options;
  options.close_after_messages = 3;  // capabilities, channel, one write
  Phone phone(options);
  PersistentGPS gps(std::make_shared<NativeLocationServices>(short_options(phone.daemon)),
                    short_budgets());
  ASSERT_TRUE(gps.connect(phone.udid(), "17.2")) << gps.last_error();
  EXPECT_TRUE(gps.set_location(10, 20));
  const auto start = Clock::now();
  // The second write hits the closed peer. It must fail in under 2s, inside the 3s write budget,
  // and mark the link disconnected.
  EXPECT_FALSE(gps.set_location(10.1, 20.1));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(gps.connected());
  EXPECT_EQ(gps.connection_mode(), "disconnected");
}

TEST(NativePersistentGpsTest, NoDaemonGivesTheOldIosText) {
  // The listener is destroyed at the end of the block, leaving a port that nothing listens on.
  uint16_t port;
  {
    test::LoopbackListener gone;
    port = gone.port();
  }
  NativeLocationOptions options;
  options.tunneld_address = "127.0.0.1:" + std::to_string(port);
  PersistentGPS gps(std::make_shared<NativeLocationServices>(options), short_budgets());
  // With no daemon to reach, a phone on 17.2 gets the advice to update.
  EXPECT_FALSE(gps.connect("U1", "17.2"));
  EXPECT_EQ(gps.last_error(),
            "iOS 17.0–17.3 需要舊式管理員 tunnel；建議先將 iPhone 更新到 iOS 17.4 以上。");
}

}  // namespace
}  // namespace tarvolo::ios
