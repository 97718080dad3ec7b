/*
 * Runs the libimobiledevice-backed services against no usbmuxd, a missing socket and a silent one,
 * steering libusbmuxd through its address variable. Each test checks that listing, presence and
 * lockdown end in a typed DeviceServicesError or DeviceQueryTimeout rather than hanging.
 */
#include "engine/ios/imobiledevice_services.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/event.h"
#include "common/worker.h"
#include "engine/ios/ios_device_access.h"
#include "test_support.h"

namespace tarvolo::ios {
namespace {

using namespace std::chrono_literals;

// libusbmuxd reads this to find usbmuxd; tests point it at sockets of their own.
constexpr const char* USBMUXD_ADDRESS = "USBMUXD_SOCKET_ADDRESS";

// Skipped where a system usbmuxd socket exists. Otherwise an empty listing and a
// ConnectionFailedError whose message names usbmuxd both pass, and only a DeviceQueryTimeout
// fails.
TEST(ImobiledeviceServices, NoUsbmuxdFailsCleanly) {
  if (std::filesystem::exists("/var/run/usbmuxd")) GTEST_SKIP() << "a usbmuxd is running here";
  test::ScopedEnv address(USBMUXD_ADDRESS, std::nullopt);
  auto services = make_imobiledevice_services();
  try {
    const auto records = list_ios_devices(services, 5s);
    EXPECT_TRUE(records.empty());
  } catch (const DeviceQueryTimeout&) {
    FAIL() << "the listing must not hang without usbmuxd";
  } catch (const DeviceServicesError& e) {
    EXPECT_EQ(e.type_name(), "ConnectionFailedError");
    EXPECT_NE(std::string(e.what()).find("usbmuxd"), std::string::npos) << e.what();
  }
}

TEST(ImobiledeviceServices, MissingSocketFailsListingPresenceAndLockdown) {
  test::TempDir dir;
  // The path sits inside a fresh temp directory, so nothing listens there.
  test::ScopedEnv address(USBMUXD_ADDRESS, "UNIX:" + (dir.path() / "no-usbmuxd").string());
  auto services = make_imobiledevice_services();
  EXPECT_THROW((void)list_ios_devices(services, 5s), DeviceServicesError);
  EXPECT_THROW((void)ios_device_is_connected(services, "00008101-000000000000001E", 5s),
               DeviceServicesError);
  // Opening lockdown reports NoDeviceConnectedError, a different type from the listing's failure.
  try {
    (void)services->open_lockdown("00008101-000000000000001E", "USB", AutoPair::off);
    FAIL() << "no device to open";
  } catch (const DeviceServicesError& e) {
    EXPECT_EQ(e.type_name(), "NoDeviceConnectedError");
  }
}

// A usbmuxd that accepts and never answers.
class SilentUsbmuxd {
 public:
  // Binds and listens at path. ok_ is false if either step fails, and then no worker starts. The
  // worker captures the fd and copies of both shared pointers rather than this. It accepts one
  // client, stores its fd and sets the event.
  explicit SilentUsbmuxd(const std::filesystem::path& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_, 4) == 0;
    if (ok_) {
      int fd = listener_;
      auto accepted = accepted_;
      auto peer = peer_;
      threads_.start("silent-usbmuxd", [fd, accepted, peer] {
        *peer = ::accept(fd, nullptr, nullptr);
        accepted->set();
      });
    }
  }
  // Waits up to 2s for that accept, closes the peer, and shuts the listener down so a pending
  // accept can return. It joins the worker and only then closes the listener, so the fd is not
  // released while the worker may still use it.
  ~SilentUsbmuxd() {
    accepted_->wait(2s);
    if (*peer_ >= 0) ::close(*peer_);  // the stalled client now reads end of file
    ::shutdown(listener_, SHUT_RDWR);
    threads_.stop_and_join();
    ::close(listener_);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] bool accepted(std::chrono::milliseconds within) const {
    return accepted_->wait(within);
  }

 private:
  WorkerGroup threads_;
  int listener_ = -1;
  bool ok_ = false;
  std::shared_ptr<Event> accepted_ = std::make_shared<Event>();
  // Starts at -1, so the destructor closes nothing when no client connected.
  std::shared_ptr<int> peer_ = std::make_shared<int>(-1);
};

TEST(ImobiledeviceServices, SilentUsbmuxdEndsAtTheBudget) {
  test::TempDir dir;
  const auto socket_path = dir.path() / "usbmuxd";
  test::ScopedEnv address(USBMUXD_ADDRESS, "UNIX:" + socket_path.string());
  // Declared after address and before services, so it is destroyed after services and before the
  // environment is restored.
  SilentUsbmuxd silent(socket_path);
  ASSERT_TRUE(silent.ok());
  auto services = make_imobiledevice_services();
  // 200ms is the whole budget. The silent server never replies, so the call must give up with
  // DeviceQueryTimeout.
  EXPECT_THROW((void)list_ios_devices(services, 200ms), DeviceQueryTimeout);
  // The abandoned call has connected (so it read the address before we restore it).
  EXPECT_TRUE(silent.accepted(2s));
}

}  // namespace
}  // namespace tarvolo::ios
