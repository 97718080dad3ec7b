#pragma once
// The service-discovery endpoint of a tunnel this program reaches itself:
// through the tunnel daemon's kernel interface or through our userspace tunnel.

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "engine/ios/byte_stream.h"
#include "engine/ios/location_services.h"

namespace tarvolo::ios {

class NativeRsdEndpoint final : public RsdEndpoint {
 public:
  // `on_close` runs once, on the first close (the userspace tunnel takes its
  // link down there); an endpoint of the tunnel daemon has nothing to close.
  explicit NativeRsdEndpoint(TunnelAddress address, std::function<void()> on_close = {})
      : address_(std::move(address)), on_close_(std::move(on_close)) {}

  [[nodiscard]] std::string udid() const override { return address_.udid; }
  [[nodiscard]] const TunnelAddress& address() const { return address_; }

  void close() override {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      action = std::exchange(on_close_, {});
    }
    if (action) action();
  }

 private:
  const TunnelAddress address_;
  std::mutex mutex_;
  std::function<void()> on_close_;
};

}  // namespace tarvolo::ios
