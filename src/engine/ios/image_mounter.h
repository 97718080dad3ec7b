#pragma once
// The phone's image mounter: telling whether the personalized developer disk
// image is mounted, and mounting it. The messages are lockdown-style plists on
// any ByteStream, so the same code serves the lockdown service and the RSD
// shim (whose check-in the caller runs first, see rsd_checkin).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/ios/byte_stream.h"
#include "engine/ios/lockdown_messages.h"

namespace tarvolo::ios {

inline constexpr std::string_view IMAGE_MOUNTER_SHIM_SERVICE =
    "com.apple.mobile.mobile_image_mounter.shim.remote";
inline constexpr std::string_view IMAGE_MOUNTER_LOCKDOWN_SERVICE =
    "com.apple.mobile.mobile_image_mounter";

// The mounter answered with an Error. `error` is the phone's code
// ("DeviceLocked", "InternalError", ...), `detail` its DetailedError.
class ImageMounterError : public StreamError {
 public:
  ImageMounterError(std::string error, std::string detail);
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }

 private:
  std::string error_;
  std::string detail_;
};

// After the check-in: LookupImage for the personalized type. True when the
// phone names a signature of a mounted image. Throws StreamError when the
// mounter cannot be asked or answers with an error.
[[nodiscard]] bool personalized_image_mounted(ByteStream& mounter,
                                              std::chrono::steady_clock::time_point deadline);
// The same without the check-in (a lockdown service, or a shim already checked in).
[[nodiscard]] bool lookup_personalized_image(ByteStream& mounter,
                                             std::chrono::steady_clock::time_point deadline);

// The manifest the phone already holds for the image with this SHA-384, or
// none. The phone closes the connection after saying it has none: the caller
// opens a new one for the next command.
[[nodiscard]] std::optional<std::string> query_personalization_manifest(
    ByteStream& mounter, std::string_view image_sha384,
    std::chrono::steady_clock::time_point deadline);

// What the signing request is built from: the phone's board and chip, every
// "Ap,"-prefixed identifier as the phone gave it, and its nonce.
struct PersonalizationIdentifiers {
  uint64_t board_id = 0;
  uint64_t chip_id = 0;
  PlistPtr all;  // the whole PersonalizationIdentifiers dictionary
};
[[nodiscard]] PersonalizationIdentifiers query_personalization_identifiers(
    ByteStream& mounter, std::chrono::steady_clock::time_point deadline);
[[nodiscard]] std::string query_nonce(ByteStream& mounter,
                                      std::chrono::steady_clock::time_point deadline);

// ReceiveBytes with the ticket as signature, then the image itself; returns
// once the phone says the upload is complete.
void upload_personalized_image(ByteStream& mounter, std::string_view image, std::string_view ticket,
                               std::chrono::steady_clock::time_point deadline);
// MountImage of the uploaded image with its ticket and trust cache.
void mount_personalized_image(ByteStream& mounter, std::string_view ticket,
                              std::string_view trust_cache,
                              std::chrono::steady_clock::time_point deadline);

}  // namespace tarvolo::ios
