// The native-location window endpoints over real HTTP with fake iPhone layers;
// a "second" of the window is short.

#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "fakes/fake_adb.h"
#include "fakes/fake_device_services.h"
#include "fakes/fake_location_services.h"
#include "fakes/fast_simulator.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* IPHONE = "00008110-NATIVE";

class NativeWindowRoutesTest : public test::ApiFixture {
 protected:
  SimulatorDeps simulator_deps() override {
    SimulatorDeps deps;
    deps.device_services = iphones_;
    deps.location_services = dvt_;
    deps.native_window_second = 20ms;
    deps.keepalive_interval = 30s;
    return deps;
  }
  void SetUp() override {
    test::FakeIphone phone;
    phone.serial = IPHONE;
    iphones_->add(phone);
    test::FakeAdbRule listing;
    listing.match = "devices*";
    listing.out = "List of devices attached\n";
    test::FakeAdbRule other;
    other.match = "*";
    other.exit_code = 1;
    adb_.set_scenario({listing, other});
    test::ApiFixture::SetUp();
  }
  Json pause_status() { return call("GET", "/api/location/pause-status").second; }

  test::ScopedEnv no_tool_{"TARVOLO_DEVICE_TOOL", "/nonexistent/device-tool"};
  test::FakeAdb adb_;
  std::shared_ptr<test::FakeDeviceServices> iphones_ = std::make_shared<test::FakeDeviceServices>();
  std::shared_ptr<test::FakeLocationServices> dvt_ = std::make_shared<test::FakeLocationServices>();
};

TEST_F(NativeWindowRoutesTest, AnswersKeepTheirKeysAndStatuses) {
  const Json closed{
      {"active", false}, {"remaining_seconds", 0}, {"restore_failed", false}, {"error", ""}};
  EXPECT_EQ(call("POST", "/api/location/pause-temporary"),
            std::make_pair(409, Json({{"success", false},
                                      {"pause", closed},
                                      {"error", "尚未啟用虛擬定位，無法切換原生定位。"}})));
  EXPECT_EQ(pause_status(), Json({{"success", true}, {"pause", closed}}));

  ASSERT_EQ(call("POST", "/api/devices/connect", {{"udid", IPHONE}}).second["success"], true);
  ASSERT_EQ(call("POST", "/api/teleport", {{"lat", 25}, {"lng", 121}}).first, 200);
  const auto [status, opened] = call("POST", "/api/location/pause-temporary");
  EXPECT_EQ(status, 200) << opened.dump();
  EXPECT_EQ(opened["success"], true);
  EXPECT_EQ(opened["pause"]["active"], true);
  EXPECT_LE(opened["pause"]["remaining_seconds"].get<long long>(), 15);
  EXPECT_FALSE(opened.contains("error"));
  EXPECT_FALSE(opened.contains("already_active"));

  const auto [again_status, again] = call("POST", "/api/location/pause-temporary");
  EXPECT_EQ(again_status, 200);
  std::vector<std::string> keys;
  for (const auto& [key, value] : again.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "pause", "already_active"}));
  EXPECT_EQ(again["already_active"], true);
  EXPECT_EQ(call("GET", "/api/sim/status").second["temporary_pause"]["active"], true);

  ASSERT_TRUE(test::wait_until([&] { return pause_status()["pause"]["active"] == false; }, 3s));
  EXPECT_EQ(pause_status(), Json({{"success", true}, {"pause", closed}}));
  EXPECT_EQ(call("GET", "/api/sim/status").second["simulating"], true);
}

}  // namespace
}  // namespace tarvolo
