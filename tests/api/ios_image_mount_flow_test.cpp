// An iPhone just restarted: no developer image mounted, so no instruments
// service. Connecting over the API mounts the personalized image (ticket from
// a local HTTPS signing service), lists the services again and teleports,
// against the kernel phone (kernel TCP/IPv6 in a private namespace, TLS link).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <sstream>
#include <thread>

#include "api/api_fixture.h"
#include "common/http_client.h"
#include "engine/ios/developer_image.h"
#include "fakes/fake_device_services.h"
#include "fakes/https_server.h"
#include "fakes/tunnel/fake_tunneled_iphone.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;

constexpr const char* UDID = "00008120-000A11B22C33D44E";
constexpr const char* TICKET = "IM4M-flow-ticket";  // base64 below
// The signing fake answers with TICKET_BASE64 while the fake phone is started with TICKET, so the
// two constants must change together.
constexpr const char* TICKET_BASE64 = "SU00TS1mbG93LXRpY2tldA==";

class IosImageMountFlowTest : public test::ApiFixture {
 protected:
  // The test skips before anything is started when the kernel phone cannot run here. TearDown
  // therefore checks app_ before tearing down the fixture.
  void SetUp() override {
    const std::string why =
        testing::FakeTunnelDeviceProcess::kernel_phone_unavailable(TARVOLO_FAKE_KERNEL_PHONE);
    if (!why.empty()) GTEST_SKIP() << why;
    // Each call is counted, and the reply is a key=value body whose REQUEST_STRING holds a plist
    // with the ticket under ApImg4Ticket.
    signing_.server().Post(
        "/TSS/controller", [this](const httplib::Request&, httplib::Response& response) {
          ++signings_;
          response.set_content(
              std::string("STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<?xml version=\"1.0\"?><plist "
                          "version=\"1.0\"><dict><key>ApImg4Ticket</key><data>") +
                  TICKET_BASE64 + "</data></dict></plist>",
              "text/plain");
        });
    signing_.start();
    const auto folder = image_dir_.path();
    // The image folder gets a 200 KiB filler image, a trust cache and the fixture
    // BuildManifest.plist under the names the developer-image code expects. The same folder is
    // then given to native.developer_image.
    test::write_text(folder / ios::DEVELOPER_IMAGE_FILE, std::string(200 * 1024, '\x42'));
    test::write_text(folder / ios::DEVELOPER_TRUST_CACHE_FILE, "trust cache");
    test::write_text(folder / ios::DEVELOPER_MANIFEST_FILE,
                     test::read_text(std::filesystem::path(test::source_test_dir()) / "fixtures" /
                                     "ios" / "image" / "BuildManifest.plist"));
    phones_.start_without_image(TICKET);
    test::ApiFixture::SetUp();
  }
  void TearDown() override {
    if (app_) test::ApiFixture::TearDown();
  }

  SimulatorDeps simulator_deps() override {
    test::FakeIphone phone;
    phone.serial = UDID;
    phone.values = test::iphone_values("Amy 的 iPhone", "iPhone15,2", "17.4.1");
    iphones_->add(phone);
    SimulatorDeps deps;
    deps.device_services = iphones_;
    ios::NativeLocationOptions native;
    native.reply_timeout = 3s;
    native.developer_image = ios::DeveloperImageSource{};
    native.developer_image->folder = image_dir_.path();
    native.signing =
        ios::SigningService{signing_.url("/TSS/controller?action=2"), {"127.0.0.1"}, 5s};
    // The HTTP client trusts the test authority's CA, which is what lets it accept the HTTPS
    // fake's certificate.
    native.http = make_http_client(test::test_authority().ca_cert);
    // Progress lines are appended under mutex_, and the test takes the same lock before reading
    // progress_.
    native.progress = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      progress_.push_back(line);
    };
    native.listing_interval_after_mount = 20ms;
    deps.location_services = phones_.services(native);
    deps.walk_join = 2s;
    deps.keepalive_interval = 50ms;
    deps.keepalive_stop_wait = 2s;
    return deps;
  }

  test::TempDir log_dir_;
  test::TempDir image_dir_;
  test::HttpsServer signing_;
  // The counter is atomic because the request handler increments it while the test body reads it.
  std::atomic<int> signings_{0};
  std::mutex mutex_;
  std::vector<std::string> progress_;
  std::shared_ptr<test::FakeDeviceServices> iphones_ = std::make_shared<test::FakeDeviceServices>();
  // phones_ builds its log path from log_dir_. log_dir_ is declared earlier, so it is constructed
  // first; reordering these members would hand phones_ a path from an unconstructed folder.
  testing::FakeTunneledIphones phones_{TARVOLO_FAKE_KERNEL_PHONE,
                                       (log_dir_.path() / "phone.log").string(),
                                       testing::FakeTunneledIphones::Kind::kernel};
};

TEST_F(IosImageMountFlowTest, ConnectMountsTheImageThenTeleports) {
  auto [status, connected] = call("POST", "/api/devices/connect", {{"udid", UDID}});
  ASSERT_EQ(status, 200) << connected.dump();
  ASSERT_EQ(connected["success"], true) << connected.dump();
  EXPECT_EQ(connected["ios_connection"]["connected"], true) << connected.dump();
  // Exactly one signing request is expected for the whole connect.
  EXPECT_EQ(signings_.load(), 1);

  ASSERT_EQ(call("POST", "/api/teleport", {{"lat", 25.0478}, {"lng", 121.5170}}).first, 200);
  ASSERT_EQ(call("POST", "/api/stop").first, 200);

  std::vector<std::string> names;
  bool teleported = false;
  for (const std::string& line : phones_.calls()) {
    std::istringstream in(line);
    std::string name;
    double lat = 0;
    in >> name >> lat;
    names.push_back(name);
    if (name == "set" && std::abs(lat - 25.0478) < 1e-9) teleported = true;
  }
  // Gives the index of the first call with that name, or names.size() when the call never
  // happened. The check that "set" is below names.size() therefore proves a set occurred.
  const auto at = [&](const char* name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  // Looked up, signed, uploaded, mounted, and only then the location set.
  EXPECT_LT(at("lookup"), at("query-identifiers"));
  EXPECT_LT(at("query-nonce"), at("upload"));
  EXPECT_LT(at("upload"), at("mount"));
  EXPECT_LT(at("mount"), at("set"));
  EXPECT_LT(at("set"), static_cast<long>(names.size()));
  EXPECT_TRUE(teleported);
  std::lock_guard lock(mutex_);
  ASSERT_FALSE(progress_.empty());
  // The last progress line must be the image-mounted message, reported after the upload and mount
  // steps.
  EXPECT_EQ(progress_.back(), "✅ 開發者磁碟映像已掛載");
}

}  // namespace
}  // namespace tarvolo
