// Builds other than macOS have no CoreLocation.
#ifndef __APPLE__

#include "shell/mac_location_capture.h"

namespace tarvolo {

MacLocationSnapshot capture_current_mac_location(double, double, std::int64_t) {
  throw MacLocationError(MAC_LOCATION_UNSUPPORTED_MESSAGE);
}

}  // namespace tarvolo

#endif
