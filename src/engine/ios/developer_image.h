#pragma once
// The personalized developer disk image and its mounting: its three files
// (Image.dmg, Image.dmg.trustcache, BuildManifest.plist) from a folder the
// user chose or downloaded from the maker's service and checked against
// pinned SHA-256 digests, then the ticket and the upload to the phone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ios/byte_stream.h"
#include "engine/ios/image_signing.h"
#include "engine/ios/lockdown_messages.h"

namespace tarvolo {
class HttpClient;
}

namespace tarvolo::ios {

inline constexpr const char* DEVELOPER_IMAGE_FILE = "Image.dmg";
inline constexpr const char* DEVELOPER_TRUST_CACHE_FILE = "Image.dmg.trustcache";
inline constexpr const char* DEVELOPER_MANIFEST_FILE = "BuildManifest.plist";

// Failure with the text the user sees (Traditional Chinese, with the next step).
class DeveloperImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DeveloperImageFiles {
  std::string image;
  std::string trust_cache;
  PlistPtr build_manifest;
};

// Where the download comes from: a base address (the three names are
// appended) on trusted hosts, and the SHA-256 (hex) each file must have.
struct DeveloperImageDownload {
  std::string base_url;  // "" = no download configured
  std::vector<std::string> trusted_hosts;
  std::string image_sha256;
  std::string trust_cache_sha256;
  std::string manifest_sha256;
  std::chrono::milliseconds timeout{20000};
};

struct DeveloperImageSource {
  std::filesystem::path folder;     // the user's folder; "" = none
  std::filesystem::path cache_dir;  // downloads are kept here and looked for first
  DeveloperImageDownload download;
  std::shared_ptr<HttpClient> http;  // null: the shared client
};

// The deployment's source: the folder setting (TARVOLO_IOS_DEVELOPER_IMAGE_DIR),
// the cache in the user data directory, the deployment's download.
[[nodiscard]] DeveloperImageSource default_developer_image_source();

// The three files: the user's folder, else the cache, else a download (kept
// in the cache once every digest matched). Throws DeveloperImageError.
[[nodiscard]] DeveloperImageFiles load_developer_image(const DeveloperImageSource& source);

// Opens a new connection to the phone's image mounter, checked in and ready
// for commands (the phone ends one after some refusals).
using MounterOpener = std::function<std::unique_ptr<ByteStream>()>;
using ProgressReport = std::function<void(const std::string& line)>;

struct MountRequest {
  MounterOpener open_mounter;
  uint64_t ecid = 0;
  SigningService signing;
  std::shared_ptr<HttpClient> http;  // null: the shared client
  ProgressReport progress;           // console lines; may be empty
  std::chrono::milliseconds step_timeout{15000};
  std::chrono::milliseconds upload_timeout{120000};
};

// Mounts the personalized image unless one is mounted: reuses the manifest
// the phone holds for it, else gets a ticket from the signing service, then
// uploads and mounts. Throws DeveloperImageError with the user's text.
void mount_developer_image(const MountRequest& request, const DeveloperImageFiles& files);

// The image's SHA-384, the phone's name for it.
[[nodiscard]] std::string sha384(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace tarvolo::ios
