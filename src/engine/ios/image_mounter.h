#pragma once
// The phone's image mounter reached through a tunnel, as far as telling
// whether the personalized developer disk image is mounted.

#include <chrono>
#include <string_view>

#include "engine/ios/byte_stream.h"

namespace tarvolo::ios {

inline constexpr std::string_view kImageMounterShimService = "com.apple.mobile.mobile_image_mounter.shim.remote";

// After the check-in: LookupImage for the personalized type. True when the
// phone names a signature of a mounted image. Throws StreamError when the
// mounter cannot be asked or answers with an error.
[[nodiscard]] bool personalized_image_mounted(ByteStream& mounter, std::chrono::steady_clock::time_point deadline);

}  // namespace tarvolo::ios
