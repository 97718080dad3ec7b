#pragma once
// Runs tarvolo-fake-tunnel-device (the phone's end of a userspace tunnel) on
// one end of a socketpair; the other end is the tunnel's packet link.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/ios/packet_link.h"

namespace tarvolo::testing {

struct FakeTunnelDeviceOptions {
  std::string prefix = "fd00:7a::";  // the phone is prefix+1, we are prefix+2
  uint16_t rsd_port = 58783;
  std::string mode = "echo";                                  // what serves the RSD port
  std::vector<std::pair<uint16_t, std::string>> extra_ports;  // port, mode
  std::string udid{};      // rsd mode: the phone's identifier ("" = the fake's default)
  std::string log_path{};  // rsd/dtx modes: every call the phone sees, one line each
  // The kernel phone (tarvolo-fake-kernel-phone): the paired host's
  // certificate, which its TLS end admits; it serves RSD on rsd_port and DTX
  // on the first extra port whose mode is "dtx".
  std::string host_cert_path{};
  uint16_t bulk_port = 0;  // kernel phone: the benchmark's bulk service
  // Kernel phone: no developer image mounted yet; it accepts this ticket.
  std::string image_ticket{};
};

struct TlsIdentity;

class FakeTunnelDeviceProcess {
 public:
  // Null, with `error` filled, when the program cannot be started.
  static std::unique_ptr<FakeTunnelDeviceProcess> start(const std::string& program,
                                                        const FakeTunnelDeviceOptions& options,
                                                        std::string* error);
  // The kernel phone in its own network namespace; its link speaks TLS.
  static std::unique_ptr<FakeTunnelDeviceProcess> start_kernel_phone(
      const std::string& program, const FakeTunnelDeviceOptions& options, std::string* error);
  // Why the kernel phone cannot run here (no namespaces, no TUN), or empty.
  // Asked once per process.
  [[nodiscard]] static std::string kernel_phone_unavailable(const std::string& program);
  ~FakeTunnelDeviceProcess();
  FakeTunnelDeviceProcess(const FakeTunnelDeviceProcess&) = delete;
  FakeTunnelDeviceProcess& operator=(const FakeTunnelDeviceProcess&) = delete;

  // Our end of the link; once only.
  [[nodiscard]] std::unique_ptr<ios::PacketLink> take_link();
  // The same over TLS as `host` (the kernel phone); throws when the phone
  // does not complete the TLS handshake.
  [[nodiscard]] std::unique_ptr<ios::PacketLink> take_tls_link(const TlsIdentity& host);
  // SIGKILL and reap, as a pulled cable would look from our side.
  void kill();
  [[nodiscard]] std::string server_address() const { return options_.prefix + "1"; }
  [[nodiscard]] std::string client_address() const { return options_.prefix + "2"; }

 private:
  FakeTunnelDeviceProcess(pid_t pid, int fd, FakeTunnelDeviceOptions options)
      : pid_(pid), fd_(fd), options_(std::move(options)) {}
  static std::unique_ptr<FakeTunnelDeviceProcess> spawn(const std::vector<std::string>& args,
                                                        const FakeTunnelDeviceOptions& options,
                                                        std::string* error);
  pid_t pid_;
  int fd_;
  FakeTunnelDeviceOptions options_;
};

}  // namespace tarvolo::testing
