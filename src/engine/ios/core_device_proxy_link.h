#pragma once
// The userspace tunnel's link on a real iPhone (iOS 17.4+): the lockdown
// service com.apple.internal.devicecompute.CoreDeviceProxy, TLS on.

#include <memory>
#include <string>

#include "engine/ios/packet_link.h"

namespace tarvolo::ios {

// Connects over USB or the network, pairing when no record exists (the phone
// then asks to trust this computer). Throws StreamError whose text carries
// libimobiledevice's error code and says when pairing, trust or a locked
// phone is the cause.
[[nodiscard]] std::unique_ptr<PacketLink> open_core_device_proxy_link(const std::string& udid);

}  // namespace tarvolo::ios
