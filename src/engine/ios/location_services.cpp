#include "engine/ios/location_services.h"

#include "engine/ios/native_location_services.h"

namespace tarvolo::ios {

std::shared_ptr<LocationServices> default_location_services() {
  return std::make_shared<NativeLocationServices>();
}

}  // namespace tarvolo::ios
