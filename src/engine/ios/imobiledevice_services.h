#pragma once
// The device-services layer on libimobiledevice and libusbmuxd.

#include <memory>

#include "engine/ios/device_services.h"

namespace tarvolo::ios {

// The process's real device layer. Calls may block for as long as usbmuxd or
// the phone take to answer; bound them with _run_coroutine_sync.
[[nodiscard]] std::shared_ptr<DeviceServices> make_imobiledevice_services();

}  // namespace tarvolo::ios
