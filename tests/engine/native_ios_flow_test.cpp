// Teleport, walk and stop through the simulator with the native iOS layer
// talking to the fake iPhone behind the fake tunnel daemon.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "engine/device_manager.h"
#include "engine/ios/native_location_services.h"
#include "fakes/fake_iphone.h"
#include "fakes/fast_simulator.h"
#include "fakes/tunnel/fake_tunneled_iphone.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;

TEST(NativeIosFlowTest, TeleportWalkAndStopReachThePhoneInOrder) {
  test::FakeIphonePeer peer;
  const std::string udid = peer.options().udid;
  test::FakeTunneld daemon(test::FakeTunneld::listing(udid, peer.rsd_port()));
  ios::NativeLocationOptions native;
  native.tunneld_address = daemon.address();
  native.reply_timeout = 2s;

  test::TempDir dir;
  SimulatorDeps deps = test::fast_simulator_deps(dir.path());
  deps.location_services = std::make_shared<ios::NativeLocationServices>(native);
  LocationSimulator sim(deps);
  sim.session().attach(
      udid, DeviceInfo{udid, "iPhone", "iPhone15,2", "17.2", true, DevicePlatform::ios, "USB"});
  ASSERT_TRUE(sim.persistent_gps().connect(udid, "17.2")) << sim.persistent_gps().last_error();

  ASSERT_TRUE(sim.teleport(25.0, 121.5, "start"));
  ASSERT_TRUE(sim.start_walk({{25.0, 121.5}, {25.0005, 121.5}, {25.001, 121.5}}, 500.0, false));
  ASSERT_TRUE(test::wait_until([&] { return !sim.is_walk_active(); }));
  ASSERT_TRUE(sim.stop_simulation());
  EXPECT_FALSE(sim.persistent_gps().connected());

  std::vector<double> lats;
  std::vector<std::string> names;
  for (const auto& call : peer.log().calls()) {
    if (call.name == "set") lats.push_back(call.lat);
    if (call.name == "set" || call.name == "clear") names.push_back(call.name);
  }
  ASSERT_GE(lats.size(), 3u);
  EXPECT_EQ(lats.front(), 25.0);
  // Walk positions carry up to 5e-6 degrees of jitter.
  EXPECT_NEAR(lats.back(), 25.001, 5e-5);
  for (size_t i = 1; i < lats.size(); ++i)
    EXPECT_GE(lats[i], lats[i - 1] - 1e-5) << "out of order at " << i;
  EXPECT_EQ(names.back(), "clear");
  EXPECT_EQ(std::count(names.begin(), names.end(), "clear"), 1);
}

// iOS 17.4+: the userspace tunnel carries RSD and DTX to a phone with its own
// IP stack; a second connect for the same phone reuses the link; a phone that
// vanishes fails the next write and closes the link without a hang.
// Once against the lwIP phone, once against the kernel phone (kernel TCP in a
// private network namespace, TLS on the link, one packet per record).
class UserspaceTunnelFlow : public ::testing::TestWithParam<testing::FakeTunneledIphones::Kind> {};

TEST_P(UserspaceTunnelFlow, CarriesTheLinkUntilThePhoneGoes) {
  const bool kernel = GetParam() == testing::FakeTunneledIphones::Kind::kernel;
  if (kernel) {
    const std::string why =
        testing::FakeTunnelDeviceProcess::kernel_phone_unavailable(TARVOLO_FAKE_KERNEL_PHONE);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  test::TempDir dir;
  testing::FakeTunneledIphones phones(
      kernel ? TARVOLO_FAKE_KERNEL_PHONE : TARVOLO_FAKE_TUNNEL_DEVICE,
      (dir.path() / "phone.log").string(), GetParam());
  ios::NativeLocationOptions native;
  native.reply_timeout = 2s;
  PersistentGPS gps(phones.services(native));
  const std::string udid = "00008120-000A11B22C33D44E";
  ASSERT_TRUE(gps.connect(udid, "17.4.1")) << gps.last_error();
  EXPECT_EQ(gps.status()["mode"], "userspace");
  ASSERT_TRUE(gps.connect(udid, "17.4.1"));
  EXPECT_EQ(phones.phones_started(), 1);

  ASSERT_TRUE(gps.set_location(35.6586, 139.7454));
  ASSERT_TRUE(gps.clear_location());
  const auto calls = phones.calls();
  const bool exact_set = std::any_of(calls.begin(), calls.end(), [](const std::string& line) {
    std::istringstream in(line);
    std::string name;
    double lat = 0, lng = 0;
    in >> name >> lat >> lng;
    return name == "set" && lat == 35.6586 && lng == 139.7454;  // printed with 17 digits: exact
  });
  EXPECT_TRUE(exact_set) << ::testing::PrintToString(calls);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "clear 0 0");

  gps.disconnect();
  EXPECT_FALSE(gps.connected());
  // Reconnecting opens a new tunnel to a new phone process; then the phone dies.
  ASSERT_TRUE(gps.connect(udid, "17.4.1")) << gps.last_error();
  EXPECT_EQ(phones.phones_started(), 2);
  phones.kill_all();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gps.set_location(1, 2));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(gps.connected());
  EXPECT_EQ(gps.status()["mode"], "disconnected");
  for (const std::string& line : phones.calls()) EXPECT_NE(line.rfind("framing", 0), 0u) << line;
}

INSTANTIATE_TEST_SUITE_P(NativeIosFlowTest, UserspaceTunnelFlow,
                         ::testing::Values(testing::FakeTunneledIphones::Kind::lwip,
                                           testing::FakeTunneledIphones::Kind::kernel),
                         [](const auto& info) {
                           return info.param == testing::FakeTunneledIphones::Kind::kernel
                                      ? "KernelPhone"
                                      : "LwipPhone";
                         });

}  // namespace
}  // namespace tarvolo
