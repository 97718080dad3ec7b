#pragma once
// The capture of this computer's position for the platform the build runs on.

#include <memory>

#include "common/dev_settings.h"
#include "common/location_capture.h"

namespace tarvolo {

// CoreLocation on macOS, GeoClue on Linux (a development run may name its own
// bus), null where the platform has no location service of ours.
[[nodiscard]] std::shared_ptr<LocationCapture> make_platform_location_capture(
    const DevRunSettings& dev);

}  // namespace tarvolo
