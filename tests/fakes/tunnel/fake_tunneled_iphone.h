#pragma once
// The native iOS layer wired to fake iPhones behind our userspace tunnel: each
// tunnel opened starts a fake phone process on the other end of a socketpair,
// either with its own lwIP stack over the raw link or, as the kernel phone,
// with the kernel's TCP/IPv6 in a private network namespace behind a TLS
// link. Every call the phone sees is logged to a file, one line each:
// "set <lat> <lng>", "clear 0 0", "framing <bytes> 0", ...

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/ios/native_location_services.h"
#include "engine/ios/userspace_tunnel_native.h"
#include "fakes/tunnel/fake_tunnel_device_process.h"
#include "fakes/tunnel/tls_channel.h"

namespace tarvolo::testing {

class FakeTunneledIphones {
 public:
  enum class Kind { lwip, kernel };

  FakeTunneledIphones(std::string program, std::string log_path, Kind kind = Kind::lwip)
      : program_(std::move(program)), log_path_(std::move(log_path)), kind_(kind) {
    if (kind_ == Kind::kernel) {
      // The pairing record's certificate: ours to present, the phone's to check.
      host_ = make_tls_identity("Tarvolo host");
      std::ofstream(log_path_ + ".host.pem") << host_.certificate_pem;
    }
  }

  // The layer; tunnels for any identifier reach a fake phone of that identifier.
  std::shared_ptr<ios::NativeLocationServices> services(ios::NativeLocationOptions options = {}) {
    options.tunneld_address = "127.0.0.1:9";  // nothing listens: only the userspace path works
    return std::make_shared<ios::NativeLocationServices>(options, [this](const std::string& udid) {
      return std::make_unique<ios::NativeUserspaceTunnel>(
          udid, [this, udid] { return start_phone(udid); });
    });
  }

  // Calls seen by every phone so far, as "name lat lng" lines.
  [[nodiscard]] std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Every phone process dies at once, as with a pulled cable.
  void kill_all() {
    std::lock_guard lock(mutex_);
    for (auto& phone : phones_) phone->kill();
  }
  // Kernel phones started from now on have no developer image mounted and
  // accept one signed with `ticket`.
  void start_without_image(std::string ticket) {
    std::lock_guard lock(mutex_);
    image_ticket_ = std::move(ticket);
  }
  [[nodiscard]] int phones_started() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(phones_.size());
  }

 private:
  std::unique_ptr<ios::PacketLink> start_phone(const std::string& udid) {
    FakeTunnelDeviceOptions options;
    options.mode = "rsd";
    options.extra_ports = {{50101, "dtx"}};
    options.udid = udid;
    options.log_path = log_path_;
    std::string error;
    std::unique_ptr<FakeTunnelDeviceProcess> phone;
    if (kind_ == Kind::kernel) {
      options.prefix = "fd00:7b::";
      options.host_cert_path = log_path_ + ".host.pem";
      {
        std::lock_guard lock(mutex_);
        options.image_ticket = image_ticket_;
      }
      phone = FakeTunnelDeviceProcess::start_kernel_phone(program_, options, &error);
    } else {
      phone = FakeTunnelDeviceProcess::start(program_, options, &error);
    }
    if (!phone) throw std::runtime_error("fake phone: " + error);
    auto link = kind_ == Kind::kernel ? phone->take_tls_link(host_) : phone->take_link();
    std::lock_guard lock(mutex_);
    phones_.push_back(std::move(phone));
    return link;
  }

  const std::string program_;
  const std::string log_path_;
  const Kind kind_;
  TlsIdentity host_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<FakeTunnelDeviceProcess>> phones_;
  std::string image_ticket_;
};

}  // namespace tarvolo::testing
