#include "engine/ios/location_services.h"

#include "common/console.h"
#include "engine/ios/imobiledevice_services.h"
#include "engine/ios/native_location_services.h"
#include "engine/ios/userspace_tunnel_native.h"

namespace tarvolo::ios {

// Builds the default location layer: NativeLocationServices with a Developer Mode check through
// lockdown, the default developer-image source, progress lines on the console and the
// CoreDeviceProxy tunnel factory.
std::shared_ptr<LocationServices> default_location_services() {
  // iOS 17.4+: our own tunnel through CoreDeviceProxy; older versions go
  // through the tunnel daemon.
  NativeLocationOptions options;
  options.developer_mode = [](const std::string& udid) -> std::optional<bool> {
    // Each check opens a fresh USB lockdown session without pairing, and closes it whether the
    // read succeeds or throws.
    auto client = make_imobiledevice_services()->open_lockdown(udid, "USB", AutoPair::off);
    std::optional<bool> enabled;
    try {
      enabled = client->developer_mode_status();
    } catch (...) {
      client->close();
      throw;
    }
    client->close();
    return enabled;
  };
  options.developer_image = default_developer_image_source();
  options.progress = [](const std::string& line) { console_line(line); };
  return std::make_shared<NativeLocationServices>(std::move(options),
                                                  make_core_device_proxy_tunnel);
}

}  // namespace tarvolo::ios
