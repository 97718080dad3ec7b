/*
 * Finds the three developer disk image files and mounts them on the phone. load_developer_image
 * tries, in order, a user folder (all three files or an error naming the first missing one), a
 * cache folder taken only when its SHA-256 hashes match the pins, and a download from the pinned
 * base URL limited to trusted HTTPS hosts, checked against the same pins and then cached.
 * mount_developer_image uses the mounter stream: it returns early when an image is already
 * mounted, reuses a ticket the phone holds for the image's SHA-384 or else fetches a signing
 * ticket, then uploads and mounts. Signing, mounter and stream errors become DeveloperImageError
 * with a user-facing message.
 */
#include "engine/ios/developer_image.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include "common/atomic_json.h"
#include "common/deployment.h"
#include "common/desktop_runtime.h"
#include "common/http_client.h"
#include "common/secure_random.h"
#include "engine/ios/image_mounter.h"

namespace tarvolo::ios {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The image may be up to 256 MiB, the trust cache and manifest up to 8 MiB; these bound both disk
// reads and HTTP bodies.
constexpr uint64_t MAX_IMAGE_BYTES = 256ull * 1024 * 1024;
constexpr uint64_t MAX_SMALL_FILE_BYTES = 8ull * 1024 * 1024;
constexpr const char* FOLDER_ENV = "TARVOLO_IOS_DEVELOPER_IMAGE_DIR";

const char* const ALL_FILES = "Image.dmg、Image.dmg.trustcache 與 BuildManifest.plist";

// Returns raw digest bytes, not hex: 48 for SHA-384, 32 for SHA-256.
std::string digest(std::string_view bytes, const EVP_MD* kind) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &size, kind, nullptr) != 1)
    throw DeveloperImageError("無法計算開發者磁碟映像的雜湊值。");
  return std::string(reinterpret_cast<const char*>(out), size);
}

uint64_t limit_for(std::string_view name) {
  return name == DEVELOPER_IMAGE_FILE ? MAX_IMAGE_BYTES : MAX_SMALL_FILE_BYTES;
}

// The file's bytes, or none when it is absent; throws on an unreadable or
// oversized file.
std::optional<std::string> read_file(const fs::path& path, uint64_t limit) {
  std::error_code error;
  // A missing path or a non-regular one, such as a directory, counts as absent; the error_code
  // overloads keep this from throwing.
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  // The buffer is sized from this value; a file that shrinks before the read fails it below.
  const auto size = fs::file_size(path, error);
  if (error || size > limit)
    throw DeveloperImageError("開發者磁碟映像檔「" + path.string() +
                              "」無法讀取或大得不合理。請換用完整的映像檔後再按一次連線。");
  std::ifstream in(path, std::ios::binary);
  std::string out(size, '\0');
  if (!in.read(out.data(), static_cast<std::streamsize>(size)))
    throw DeveloperImageError("開發者磁碟映像檔「" + path.string() +
                              "」無法讀取。請確認檔案權限後再按一次連線。");
  return out;
}

PlistPtr parse_manifest(const std::string& bytes, const fs::path& where) {
  plist_t node = nullptr;
  // The return code is ignored: a failed parse leaves node null, checked below; PlistPtr takes the
  // node first so it is freed if the check throws.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
  PlistPtr manifest(node);
  if (!node || plist_get_node_type(node) != PLIST_DICT)
    throw DeveloperImageError(
        "「" + where.string() +
        "」不是可讀取的 BuildManifest.plist。請換用完整的映像檔後再按一次連線。");
  return manifest;
}

struct RawFiles {
  std::optional<std::string> image, trust_cache, manifest;
  [[nodiscard]] bool complete() const { return image && trust_cache && manifest; }
  [[nodiscard]] bool any() const { return image || trust_cache || manifest; }
};

RawFiles read_folder(const fs::path& folder) {
  RawFiles files;
  // An empty path means no folder, so all three stay absent.
  if (folder.empty()) return files;
  files.image = read_file(folder / DEVELOPER_IMAGE_FILE, MAX_IMAGE_BYTES);
  files.trust_cache = read_file(folder / DEVELOPER_TRUST_CACHE_FILE, MAX_SMALL_FILE_BYTES);
  files.manifest = read_file(folder / DEVELOPER_MANIFEST_FILE, MAX_SMALL_FILE_BYTES);
  return files;
}

// Only for complete sets, since it dereferences all three; the manifest is parsed first, so a bad
// plist throws before the moves.
DeveloperImageFiles finish(RawFiles raw, const fs::path& where) {
  DeveloperImageFiles out;
  out.build_manifest = parse_manifest(*raw.manifest, where / DEVELOPER_MANIFEST_FILE);
  out.image = std::move(*raw.image);
  out.trust_cache = std::move(*raw.trust_cache);
  return out;
}

// Counts as configured only with a base URL and three 64-character hashes, the hex length of a
// SHA-256.
bool pinned(const DeveloperImageDownload& download) {
  return !download.base_url.empty() && download.image_sha256.size() == 64 &&
         download.trust_cache_sha256.size() == 64 && download.manifest_sha256.size() == 64;
}

// Compares against sha256_hex's lowercase hex, so pins must be lowercase to match.
bool matches_pins(const RawFiles& files, const DeveloperImageDownload& download) {
  return sha256_hex(*files.image) == download.image_sha256 &&
         sha256_hex(*files.trust_cache) == download.trust_cache_sha256 &&
         sha256_hex(*files.manifest) == download.manifest_sha256;
}

bool host_listed(const std::string& url, const std::vector<std::string>& hosts) {
  if (!url.starts_with("https://")) return false;
  std::string_view rest = std::string_view(url).substr(8);
  std::string host(rest.substr(0, rest.find_first_of("/?#")));
  if (host.starts_with('[')) {
    // For a bracketed IPv6 host the port follows the bracket, so cut right after it; rfind would
    // land inside the address.
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host.erase(colon);
  }
  // Only the URL's host is lowered; the trusted list is compared as given.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& trusted : hosts)
    if (trusted == host) return true;
  return false;
}

// Raised inside the download: the network failed (not the files).
struct NetworkFailure {
  std::string detail;
};

std::string fetch_file(HttpClient& http, const DeveloperImageDownload& download, const char* name) {
  HttpRequest request;
  request.url = download.base_url;
  // Joins with exactly one slash: a base with or without a trailing slash gives base/name.
  if (!request.url.empty() && request.url.back() != '/') request.url += '/';
  request.url += name;
  request.timeout = download.timeout;
  request.max_body_bytes = limit_for(name);
  const auto& hosts = download.trusted_hosts;
  // Every redirect target must also be an https URL on the trusted list; NetworkFailure is not an
  // HttpError, so the handler below does not rewrap it.
  request.check_redirect = [&hosts](const std::string& target) {
    if (!host_listed(target, hosts)) throw NetworkFailure{"redirect to an untrusted host"};
  };
  if (!host_listed(request.url, hosts))
    throw NetworkFailure{"download address not on a trusted host"};
  try {
    return http_fetch_text(http, request);
  } catch (const HttpError& error) {
    throw NetworkFailure{error.what()};
  }
}

std::string no_files_text(bool download_configured) {
  if (download_configured)
    return std::string(
               "找不到 iPhone "
               "開發者磁碟映像檔，而且目前無法連上網路下載。請確認電腦已連上網路後再按一次連線；"
               "或把 ") +
           ALL_FILES + " 放進同一個資料夾，並在設定中指定它。";
  return std::string("找不到 iPhone 開發者磁碟映像檔，這個版本也沒有設定下載來源。請把 ") +
         ALL_FILES + " 放進同一個資料夾，並在設定中指定它（來源見 README）。";
}

void report(const MountRequest& request, const std::string& line) {
  if (request.progress) request.progress(line);
}

// bad_answer leaves the switch and gets the generic text after it.
std::string signing_text(const ImageSigningError& error) {
  switch (error.kind()) {
    case ImageSigningError::Kind::no_matching_identity:
      return "這份開發者磁碟映像不支援這支 iPhone "
             "的機型。請換用較新的個人化開發者磁碟映像檔後再按一次連線。";
    case ImageSigningError::Kind::bad_manifest:
      return "開發者磁碟映像的 BuildManifest.plist "
             "內容不完整，無法個人化。請換用完整的映像檔後再按一次連線。";
    case ImageSigningError::Kind::refused:
      return "Apple 的簽署伺服器拒絕簽署這支 iPhone 的開發者磁碟映像。請確認 iPhone 為 iOS 17 "
             "以上，稍後再按一次連線。";
    case ImageSigningError::Kind::unreachable:
      return "無法連線到 Apple "
             "的簽署伺服器，開發者磁碟映像無法個人化。請確認電腦已連上網路後再按一次連線。";
    case ImageSigningError::Kind::bad_answer:
      break;
  }
  return "Apple 簽署伺服器的回應無法讀取，開發者磁碟映像沒有掛載。請稍後再按一次連線。";
}

// Recognised by the mounter's error code, or for developer mode also by a phrase in the detail;
// anything else quotes the code, or a placeholder when it is empty.
std::string refusal_text(const ImageMounterError& error) {
  if (error.error() == "DeviceLocked")
    return "iPhone 已鎖定，無法掛載開發者磁碟映像。請解鎖 iPhone 後再按一次連線。";
  if (error.detail().find("Developer mode is not enabled") != std::string::npos ||
      error.error() == "DeveloperModeIsNotEnabled")
    return "iPhone 的開發者模式（Developer Mode）尚未開啟，無法掛載開發者磁碟映像。"
           "請到「設定 → 隱私權與安全性 → 開發者模式」開啟，依畫面重新啟動 iPhone "
           "並確認後，再按一次連線。";
  return "iPhone 拒絕掛載開發者磁碟映像（" +
         (error.error().empty() ? std::string("未說明原因") : error.error()) +
         "）。請重新啟動 iPhone，保持解鎖後再按一次連線。";
}

// A version-4 UUID in capitals, as the signing service's own clients send it.
std::string random_uuid_text() {
  // Sets version nibble 4 in byte 6 and variant bits 10 in byte 8; dashes before bytes 4, 6, 8 and
  // 10 give groups of 8, 4, 4, 4 and 12 hex digits.
  auto bytes = token_bytes(16);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static const char* const HEX = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += HEX[bytes[i] >> 4];
    out += HEX[bytes[i] & 15];
  }
  return out;
}

// Detected only by this phrase in the mounter's detail text.
bool already_mounted(const ImageMounterError& error) {
  return error.detail().find("already mounted") != std::string::npos;
}

}  // namespace

std::string sha384(std::string_view bytes) { return digest(bytes, EVP_sha384()); }

// 32 digest bytes become 64 lowercase hex characters.
std::string sha256_hex(std::string_view bytes) {
  static const char* const HEX = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : digest(bytes, EVP_sha256())) {
    out += HEX[c >> 4];
    out += HEX[c & 15];
  }
  return out;
}

DeveloperImageSource default_developer_image_source() {
  DeveloperImageSource source;
  // The environment variable is used only when set and non-empty.
  if (const char* folder = std::getenv(FOLDER_ENV); folder && *folder) source.folder = folder;
  source.cache_dir = get_user_data_dir() / "ios-developer-image";
  const DeveloperImagePins pins = developer_image_pins();
  source.download.base_url = pins.base_url;
  source.download.trusted_hosts = pins.trusted_hosts;
  source.download.image_sha256 = pins.image_sha256;
  source.download.trust_cache_sha256 = pins.trust_cache_sha256;
  source.download.manifest_sha256 = pins.manifest_sha256;
  return source;
}

DeveloperImageFiles load_developer_image(const DeveloperImageSource& source) {
  // The user folder comes first and, when complete, is used without any hash check.
  RawFiles chosen = read_folder(source.folder);
  if (chosen.complete()) return finish(std::move(chosen), source.folder);
  // Some but not all: the first missing file is named in the order image, trust cache, manifest,
  // and neither cache nor download is tried.
  if (chosen.any()) {
    const char* missing = !chosen.image         ? DEVELOPER_IMAGE_FILE
                          : !chosen.trust_cache ? DEVELOPER_TRUST_CACHE_FILE
                                                : DEVELOPER_MANIFEST_FILE;
    throw DeveloperImageError("指定的開發者磁碟映像資料夾「" + source.folder.string() + "」缺少 " +
                              missing + "。請放入 " + ALL_FILES + " 三個檔案後再按一次連線。");
  }
  const DeveloperImageDownload& download = source.download;
  const bool configured = pinned(download);
  // The cache is read only when pins exist, because matches_pins needs them.
  if (configured && !source.cache_dir.empty()) {
    // A cached copy counts only while it still matches the pins.
    RawFiles cached = read_folder(source.cache_dir);
    // A partial or mismatching cache falls through to a fresh download.
    if (cached.complete() && matches_pins(cached, download))
      return finish(std::move(cached), source.cache_dir);
  }
  // Without pins there is no download, whatever the cache held.
  if (!configured) throw DeveloperImageError(no_files_text(false));

  // source.http, when set, is used instead of a new client.
  const auto http = source.http ? source.http : make_http_client();
  RawFiles fetched;
  // All three are fetched before any hash check; any network failure, an untrusted host included,
  // becomes the no-files message.
  try {
    fetched.image = fetch_file(*http, download, DEVELOPER_IMAGE_FILE);
    fetched.trust_cache = fetch_file(*http, download, DEVELOPER_TRUST_CACHE_FILE);
    fetched.manifest = fetch_file(*http, download, DEVELOPER_MANIFEST_FILE);
  } catch (const NetworkFailure&) {
    throw DeveloperImageError(no_files_text(true));
  }
  // On a mismatch nothing is cached and the download is dropped.
  if (!matches_pins(fetched, download))
    throw DeveloperImageError(
        "下載的開發者磁碟映像檔內容與預期不符，已捨棄。請稍後再按一次連線，或改用自己準備的映像檔資"
        "料夾。");
  if (!source.cache_dir.empty()) {
    try {
      // Written only after all three matched, each file replaced atomically.
      fs::create_directories(source.cache_dir);
      write_file_atomic(source.cache_dir / DEVELOPER_IMAGE_FILE, *fetched.image);
      write_file_atomic(source.cache_dir / DEVELOPER_TRUST_CACHE_FILE, *fetched.trust_cache);
      write_file_atomic(source.cache_dir / DEVELOPER_MANIFEST_FILE, *fetched.manifest);
    } catch (const std::exception& error) {
      // The files are checked and in memory: this mount goes on, the next
      // one downloads again.
      std::fprintf(stderr, "developer image not cached: %s\n", error.what());
    }
  }
  return finish(std::move(fetched), source.cache_dir);
}

void mount_developer_image(const MountRequest& request, const DeveloperImageFiles& files) {
  // Each step gets step_timeout from when it starts; the upload uses upload_timeout instead.
  const auto deadline = [&] { return Clock::now() + request.step_timeout; };
  try {
    std::unique_ptr<ByteStream> mounter = request.open_mounter();
    // Already mounted: returns with no progress reported.
    if (lookup_personalized_image(*mounter, deadline())) return;
    report(request, "💿 iPhone 尚未掛載開發者磁碟映像，開始自動掛載…");

    std::optional<std::string> ticket;
    try {
      // Asks whether the phone holds a ticket for this image's SHA-384.
      ticket = query_personalization_manifest(*mounter, sha384(files.image), deadline());
    } catch (const StreamError&) {
      // The phone may hang up instead of answering "none".
    }
    if (!ticket) {
      // Without a ticket, a fresh mounter connection is opened before the identifier and nonce
      // queries, since the first may have been hung up.
      mounter->close();
      mounter = request.open_mounter();
      const PersonalizationIdentifiers phone =
          query_personalization_identifiers(*mounter, deadline());
      const std::string nonce = query_nonce(*mounter, deadline());
      // The request combines the manifest, the phone's identifiers, its ECID, the nonce and a new
      // random UUID.
      PlistPtr signing_request = build_signing_request(files.build_manifest.get(), phone,
                                                       request.ecid, nonce, random_uuid_text());
      report(request, "🔏 正在向 Apple 取得開發者磁碟映像的簽署…");
      const auto http = request.http ? request.http : make_http_client();
      ticket = fetch_signing_ticket(*http, request.signing, signing_request.get());
    }
    char size[32];
    // Size in MiB with one decimal, e.g. 20971520 bytes gives 20.0.
    std::snprintf(size, sizeof size, "%.1f",
                  static_cast<double>(files.image.size()) / (1024.0 * 1024.0));
    report(request, std::string("📤 正在上傳開發者磁碟映像到 iPhone（") + size + " MB）…");
    upload_personalized_image(*mounter, files.image, *ticket,
                              Clock::now() + request.upload_timeout);
    try {
      // An "already mounted" reply counts as success; other mounter errors go to refusal_text.
      mount_personalized_image(*mounter, *ticket, files.trust_cache, deadline());
    } catch (const ImageMounterError& error) {
      if (!already_mounted(error)) throw;
    }
    mounter->close();
    report(request, "✅ 開發者磁碟映像已掛載");
  } catch (const ImageSigningError& error) {
    throw DeveloperImageError(signing_text(error));
  } catch (const ImageMounterError& error) {
    throw DeveloperImageError(refusal_text(error));
  } catch (const StreamError&) {
    throw DeveloperImageError(
        "與 iPhone 的映像掛載服務連線中斷，開發者磁碟映像沒有掛載。請確認傳輸線已接好、iPhone "
        "保持解鎖後再按一次連線。");
  }
}

}  // namespace tarvolo::ios
