#pragma once
// The iOS 17.4+ userspace tunnel: the CDTunnel handshake over a packet link,
// then TCP to the phone through this process's own IPv6 stack (no TUN
// device, no administrator rights).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/ios/location_services.h"
#include "engine/ios/packet_link.h"

namespace tarvolo::ios {

class NativeUserspaceTunnel final : public UserspaceTunnel {
 public:
  using LinkFactory = std::function<std::unique_ptr<PacketLink>()>;
  static constexpr std::chrono::milliseconds HANDSHAKE_TIMEOUT{10000};

  // `immediate_ack` false keeps lwIP's delayed ACKs (only to measure them).
  NativeUserspaceTunnel(std::string udid, LinkFactory open_link,
                        std::chrono::milliseconds handshake_timeout = HANDSHAKE_TIMEOUT,
                        bool immediate_ack = true);
  ~NativeUserspaceTunnel() override;
  NativeUserspaceTunnel(const NativeUserspaceTunnel&) = delete;
  NativeUserspaceTunnel& operator=(const NativeUserspaceTunnel&) = delete;

  // A NativeRsdEndpoint (native_rsd_endpoint.h) whose dialer carries TCP
  // through the tunnel; closing it closes the tunnel. While the tunnel is up
  // a second call answers the same endpoint. Throws on any failure.
  std::shared_ptr<RsdEndpoint> open() override;
  void close() override;
  // False before open(), after close(), and once the link has died.
  [[nodiscard]] bool is_open() const;

 private:
  struct State;
  const std::string udid_;
  const LinkFactory open_link_;
  const std::chrono::milliseconds handshake_timeout_;
  const bool immediate_ack_;
  std::mutex open_mutex_;
  std::shared_ptr<State> state_;
};

// The tunnel through the phone's CoreDeviceProxy lockdown service; pairs when
// needed. What the native LocationServices layer creates per iPhone.
[[nodiscard]] std::unique_ptr<UserspaceTunnel> make_core_device_proxy_tunnel(
    const std::string& udid);

}  // namespace tarvolo::ios
