#include "engine/ios/location_services.h"

#include <stdexcept>

namespace tarvolo::ios {
namespace {

class UnavailableLocationServices : public LocationServices {
 public:
  [[nodiscard]] bool available() const override { return false; }
  std::unique_ptr<UserspaceTunnel> create_userspace_tunnel(const std::string&) override {
    throw std::runtime_error("userspace tunnel not available in this build");
  }
  std::vector<std::shared_ptr<RsdEndpoint>> list_tunneld_endpoints() override {
    throw std::runtime_error("tunnel daemon client not available in this build");
  }
  std::unique_ptr<DvtChannel> open_dvt(RsdEndpoint&) override {
    throw std::runtime_error("DVT channel not available in this build");
  }
};

}  // namespace

std::shared_ptr<LocationServices> default_location_services() {
  return std::make_shared<UnavailableLocationServices>();
}

}  // namespace tarvolo::ios
