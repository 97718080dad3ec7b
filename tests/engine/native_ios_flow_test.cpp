// Teleport, walk and stop through the simulator with the native iOS layer
// talking to the fake iPhone behind the fake tunnel daemon.

#include <gtest/gtest.h>

#include <thread>

#include "engine/device_manager.h"
#include "engine/ios/native_location_services.h"
#include "fakes/fake_device_services.h"
#include "fakes/fake_iphone.h"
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
  SimulatorDeps deps;
  deps.device_services = std::make_shared<test::FakeDeviceServices>();
  deps.location_services = std::make_shared<ios::NativeLocationServices>(native);
  deps.walk_step_ios = 3ms;
  deps.walk_min_wait = 1ms;
  deps.walk_send_interval = 3ms;
  deps.walk_join = 2s;
  deps.keepalive_interval = 20ms;
  deps.gpx_dir = dir.path();
  LocationSimulator sim(deps);
  sim._udid = std::optional<std::string>(udid);
  sim.device = std::optional<DeviceInfo>(DeviceInfo{udid, "iPhone", "iPhone15,2", "17.2", true, "ios", "USB"});
  ASSERT_TRUE(sim.persistent_gps().connect(udid, "17.2")) << sim.persistent_gps().last_error();

  ASSERT_TRUE(sim.teleport(25.0, 121.5, "start"));
  ASSERT_TRUE(sim.start_walk({{25.0, 121.5}, {25.0005, 121.5}, {25.001, 121.5}}, 500.0, false));
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (sim.is_walk_active() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(sim.is_walk_active());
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
  for (size_t i = 1; i < lats.size(); ++i) EXPECT_GE(lats[i], lats[i - 1] - 1e-5) << "out of order at " << i;
  EXPECT_EQ(names.back(), "clear");
  EXPECT_EQ(std::count(names.begin(), names.end(), "clear"), 1);
}

}  // namespace
}  // namespace tarvolo
