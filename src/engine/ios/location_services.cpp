#include "engine/ios/location_services.h"

#include "engine/ios/native_location_services.h"
#include "engine/ios/userspace_tunnel_native.h"

namespace tarvolo::ios {

std::shared_ptr<LocationServices> default_location_services() {
  // iOS 17.4+: our own tunnel through CoreDeviceProxy; older versions go
  // through the tunnel daemon.
  return std::make_shared<NativeLocationServices>(NativeLocationOptions{}, make_core_device_proxy_tunnel);
}

}  // namespace tarvolo::ios
