#pragma once
// Downloads Google's Platform Tools into the user-data tools folder when no adb
// can be found.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvolo {

inline constexpr const char* PLATFORM_TOOLS_HOST = "dl.google.com";
inline constexpr std::uint64_t PLATFORM_TOOLS_MAX_DOWNLOAD_BYTES = 268435456;    // 256 MiB
inline constexpr std::uint64_t PLATFORM_TOOLS_MAX_EXTRACTED_BYTES = 1073741824;  // 1 GiB
inline constexpr std::size_t PLATFORM_TOOLS_READ_PIECE = 1048576;

// Failure of one download step; the message is the user-facing text.
class PlatformToolsDownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One streamed HTTP GET. The transport follows redirects and reports the final
// response before its body. A handler returning false ends the transfer quietly;
// one that throws ends it and the transport passes the exception on.
struct HttpStreamHandler {
  std::function<bool(const std::string& final_url,
                     const std::optional<std::string>& content_length)>
      on_response;
  std::function<bool(std::string_view piece)> on_body;
};

class HttpGetTransport {
 public:
  virtual ~HttpGetTransport() = default;
  // Throws PlatformToolsDownloadError when the transfer itself fails (other than
  // by a handler's abort, which simply ends it).
  virtual void get(const std::string& url,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   std::chrono::seconds timeout, HttpStreamHandler& handler) = 0;
};

// libcurl with TLS verification. `allowed_schemes` limits both the request and
// every redirect ("https" in production).
[[nodiscard]] std::shared_ptr<HttpGetTransport> make_curl_transport(
    std::string allowed_schemes = "https");

struct PlatformToolsDownloadSettings {
  std::string host = PLATFORM_TOOLS_HOST;
  // Plain HTTP on a port of our choosing, honoured only for a loopback host
  // (127.0.0.1 or ::1): a local test server cannot speak TLS.
  bool loopback_http = false;
  int loopback_port = 0;
  std::uint64_t max_download_bytes = PLATFORM_TOOLS_MAX_DOWNLOAD_BYTES;
  std::uint64_t max_extracted_bytes = PLATFORM_TOOLS_MAX_EXTRACTED_BYTES;
  std::shared_ptr<HttpGetTransport> transport;  // null: libcurl
  std::string platform;                         // empty: this machine's platform key
};

// The settings in force; tests replace them (nullopt restores the defaults).
[[nodiscard]] PlatformToolsDownloadSettings platform_tools_download_settings();
void set_platform_tools_download_settings(std::optional<PlatformToolsDownloadSettings> settings);

// The archive address for the settings:
// https://{host}/android/repository/platform-tools-latest-{os}.zip
[[nodiscard]] std::string platform_tools_url(const PlatformToolsDownloadSettings& settings);

// Downloads, checks and unpacks Platform Tools into the user-data tools folder.
// True when adb is in place; false (after a console line) on any failure. Never
// throws; one download runs at a time.
[[nodiscard]] bool download_platform_tools();

}  // namespace tarvolo
