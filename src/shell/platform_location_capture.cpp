#include "shell/platform_location_capture.h"

#include "shell/geoclue_location_capture.h"
#include "shell/mac_location_capture.h"

namespace tarvolo {

std::shared_ptr<LocationCapture> make_platform_location_capture(
    [[maybe_unused]] const DevRunSettings& dev) {
#if defined(__APPLE__)
  return std::make_shared<MacLocationCapture>();
#elif defined(__linux__)
  return std::make_shared<GeoClueLocationCapture>(dev.geoclue_bus);
#else
  return nullptr;
#endif
}

}  // namespace tarvolo
