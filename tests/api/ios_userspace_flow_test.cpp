// The whole iPhone flow over the API with the native iOS layer: connect,
// teleport, walk and stop reach a fake iPhone through our userspace tunnel,
// once with lwIP on the phone's side and once with the kernel phone (the
// kernel's TCP/IPv6 in a private network namespace, a TLS link that must
// carry one packet per record).

#include <thread>

#include "api/api_fixture.h"
#include "fakes/fake_device_services.h"
#include "fakes/tunnel/fake_tunneled_iphone.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;

constexpr const char* UDID = "00008120-000A11B22C33D44E";

using PhoneKind = testing::FakeTunneledIphones::Kind;

class IosUserspaceFlowTest : public test::ApiFixture,
                             public ::testing::WithParamInterface<PhoneKind> {
 protected:
  SimulatorDeps simulator_deps() override {
    test::FakeIphone phone;
    phone.serial = UDID;
    phone.values = test::iphone_values("Amy 的 iPhone", "iPhone15,2", "17.4.1");
    iphones_->add(phone);
    SimulatorDeps deps;
    deps.device_services = iphones_;
    ios::NativeLocationOptions native;
    native.reply_timeout = 3s;
    deps.location_services = phones_.services(native);
    deps.walk_step_ios = 3ms;
    deps.walk_min_wait = 1ms;
    deps.walk_send_interval = 3ms;
    deps.walk_join = 2s;
    deps.keepalive_interval = 50ms;
    deps.keepalive_stop_wait = 2s;
    return deps;
  }

  // Set positions the phone saw, and the names of set/clear calls in order.
  void phone_calls(std::vector<double>& lats, std::vector<std::string>& names) {
    for (const std::string& line : phones_.calls()) {
      std::istringstream in(line);
      std::string name;
      double lat = 0, lng = 0;
      in >> name >> lat >> lng;
      if (name == "set") lats.push_back(lat);
      if (name == "set" || name == "clear") names.push_back(name);
    }
  }

  test::TempDir log_dir_;
  std::shared_ptr<test::FakeDeviceServices> iphones_ = std::make_shared<test::FakeDeviceServices>();
  testing::FakeTunneledIphones phones_{
      GetParam() == PhoneKind::kernel ? TARVOLO_FAKE_KERNEL_PHONE : TARVOLO_FAKE_TUNNEL_DEVICE,
      (log_dir_.path() / "phone.log").string(), GetParam()};
};

TEST_P(IosUserspaceFlowTest, ConnectTeleportWalkAndStopReachThePhone) {
  if (GetParam() == PhoneKind::kernel) {
    const std::string why =
        testing::FakeTunnelDeviceProcess::kernel_phone_unavailable(TARVOLO_FAKE_KERNEL_PHONE);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  auto [status, connected] = call("POST", "/api/devices/connect", {{"udid", UDID}});
  ASSERT_EQ(status, 200) << connected.dump();
  ASSERT_EQ(connected["success"], true) << connected.dump();
  EXPECT_EQ(connected["ios_connection"]["mode"], "userspace") << connected.dump();
  EXPECT_EQ(connected["ios_connection"]["connected"], true);
  EXPECT_EQ(phones_.phones_started(), 1);

  ASSERT_EQ(call("POST", "/api/teleport", {{"lat", 25.0}, {"lng", 121.5}}).first, 200);
  const auto route = Json::array({{{"lat", 25.0}, {"lng", 121.5}},
                                  {{"lat", 25.0005}, {"lng", 121.5}},
                                  {{"lat", 25.001}, {"lng", 121.5}}});
  auto [walk_status, walk] = call("POST", "/api/walk/start", {{"points", route}, {"speed", 30}});
  ASSERT_EQ(walk_status, 200) << walk.dump();
  // At 30 m/s (and 3 ms steps) the 111 m take a few hundred steps.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (call("GET", "/api/walk/status").second["is_walking"] == true &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(call("GET", "/api/walk/status").second["is_walking"], false);
  ASSERT_EQ(call("POST", "/api/stop").first, 200);

  std::vector<double> lats;
  std::vector<std::string> names;
  phone_calls(lats, names);
  ASSERT_GE(lats.size(), 10u);
  EXPECT_EQ(lats.front(), 25.0);
  EXPECT_NEAR(lats.back(), 25.001, 5e-5);
  for (size_t i = 1; i < lats.size(); ++i)
    EXPECT_GE(lats[i], lats[i - 1] - 1e-5) << "out of order at " << i;
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "clear");

  EXPECT_EQ(call("POST", "/api/devices/disconnect").second["success"], true);
  EXPECT_EQ(call("GET", "/api/devices/status").second["connected"], false);
  for (const std::string& line : phones_.calls()) EXPECT_NE(line.rfind("framing", 0), 0u) << line;
}

INSTANTIATE_TEST_SUITE_P(Phones, IosUserspaceFlowTest,
                         ::testing::Values(PhoneKind::lwip, PhoneKind::kernel),
                         [](const auto& info) {
                           return info.param == PhoneKind::kernel ? "KernelPhone" : "LwipPhone";
                         });

}  // namespace
}  // namespace tarvolo
