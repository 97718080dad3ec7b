// Update check and download: the manifest, the release for this computer,
// and a streamed, verified installer download.

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>

#include "common/atomic_json.h"
#include "common/deployment.h"
#include "common/desktop_runtime.h"
#include "common/http_client.h"
#include "common/secure_random.h"
#include "common/text.h"
#include "data/desktop_updater.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* DEFAULT_TITLE = "Tarvolo 有新版本";
constexpr const char* DEFAULT_MESSAGE = "效能、穩定性與功能更新。";

bool matches_version(const std::string& text) {
  static const std::regex pattern(R"([0-9]+(\.[0-9]+){1,3})");
  return std::regex_match(text, pattern);
}

bool matches_sha256(const std::string& text) {
  static const std::regex pattern("[0-9a-f]{64}");
  return std::regex_match(text, pattern);
}

// Python's truth rules for the optional texts: absent, null, false, 0 and ""
// take the default; other non-text values their text form.
std::string text_or_default(const Json& release, const char* key, const char* fallback) {
  const auto it = release.find(key);
  if (it == release.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>().empty() ? fallback : it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "True" : fallback;
  if (it->is_number()) return it->get<double>() == 0 ? fallback : it->dump();
  return it->empty() ? fallback : it->dump();
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out = value;
  curl_free(value);
  return out;
}

// The path part of a URL, empty when it cannot be parsed.
std::string url_path(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  return url_part(handle.get(), CURLUPART_PATH).value_or("");
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string UPDATE_MANIFEST_URL() {
  return "https://" + update_service_www_host() + "/desktop-updates/manifest.json";
}

void _trusted_url(const std::string& url) {
  const std::string untrusted = "不受信任的更新網址：" + url;
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    throw DesktopUpdateError(untrusted);
  const std::string scheme = ascii_lower(url_part(handle.get(), CURLUPART_SCHEME).value_or(""));
  const std::string host = ascii_lower(url_part(handle.get(), CURLUPART_HOST).value_or(""));
  const auto hosts = trusted_update_hosts();
  if (scheme != "https" || host.empty() ||
      std::find(hosts.begin(), hosts.end(), host) == hosts.end())
    throw DesktopUpdateError(untrusted);
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_FRAGMENT}) {
    if (!url_part(handle.get(), part).value_or("").empty())
      throw DesktopUpdateError("更新網址不得包含帳密或 fragment。");
  }
}

std::string _desktop_architecture(const std::string& machine) {
  const std::string name = ascii_lower(machine);
  if (name == "arm64" || name == "aarch64") return "arm64";
  if (name == "amd64" || name == "x86_64") return "x64";
  return name;
}

DesktopTarget desktop_target() {
  const std::string key = platform_key();
  utsname u{};
  ::uname(&u);
  return {key == "darwin"  ? "macos"
          : key == "win32" ? "windows"
                           : "unsupported",
          _desktop_architecture(u.machine)};
}

int compare_versions(const std::string& left, const std::string& right) {
  if (!matches_version(left) || !matches_version(right))
    throw DesktopUpdateError("版本號格式無效。");
  auto split = [](const std::string& text) {
    std::vector<unsigned long long> parts;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = text.find('.', start);
      // Long digit runs saturate; real versions never come near.
      const std::string piece =
          text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      parts.push_back(piece.size() > 18 ? ~0ull : std::stoull(piece));
      if (dot == std::string::npos) return parts;
      start = dot + 1;
    }
  };
  auto a = split(left), b = split(right);
  a.resize(std::max(a.size(), b.size()), 0);
  b.resize(a.size(), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

namespace {
std::optional<Json> _choose_release(const Json& manifest, const DesktopTarget& target) {
  for (const auto& entry : manifest["releases"]) {
    if (!entry.is_object()) continue;
    const auto p = entry.find("platform"), a = entry.find("architecture");
    if (p != entry.end() && a != entry.end() && p->is_string() && a->is_string() &&
        *p == target.os && *a == target.architecture)
      return entry;
  }
  return std::nullopt;
}

Json _validate_release(const Json& entry) {
  const auto version = entry.find("latest_version");
  if (version == entry.end() || !version->is_string() ||
      !matches_version(version->get<std::string>()))
    throw DesktopUpdateError("更新版本號格式無效。");
  const bool published = entry.contains("published") && entry["published"].is_boolean() &&
                         entry["published"].get<bool>();
  Json record = {{"platform", entry["platform"]},
                 {"architecture", entry["architecture"]},
                 {"latest_version", *version},
                 {"published", published},
                 {"title", text_or_default(entry, "title", DEFAULT_TITLE)},
                 {"message", text_or_default(entry, "message", DEFAULT_MESSAGE)}};
  if (!published) return record;
  const auto url = entry.find("download_url");
  if (url == entry.end() || !url->is_string()) throw DesktopUpdateError("已發布更新缺少下載網址。");
  _trusted_url(url->get<std::string>());
  const auto sha = entry.find("sha256");
  if (sha == entry.end() || !sha->is_string() || !matches_sha256(sha->get<std::string>()))
    throw DesktopUpdateError("已發布更新缺少有效 SHA-256。");
  const auto size = entry.find("size");
  if (size == entry.end() || !size->is_number_integer() || size->get<long long>() < 1 ||
      size->get<long long>() > static_cast<long long>(MAX_INSTALLER_BYTES))
    throw DesktopUpdateError("已發布更新的大小無效。");
  const std::string suffix = record["platform"] == "macos" ? ".dmg" : ".exe";
  const std::string path = ascii_lower(url_path(url->get<std::string>()));
  if (path.size() < suffix.size() ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
    throw DesktopUpdateError("更新安裝檔必須是 " + suffix + "。");
  record["download_url"] = *url;
  record["sha256"] = *sha;
  record["size"] = size->get<long long>();
  return record;
}

Json _parse_update_manifest(const std::string& body) {
  if (body.size() > MANIFEST_BODY_LIMIT)
    throw DesktopUpdateError("桌面更新 manifest 超過大小限制。");
  const Json manifest = Json::parse(body, nullptr, false);
  if (manifest.is_discarded())
    throw DesktopUpdateError("桌面更新 manifest 不是有效的 UTF-8 JSON。");
  if (!manifest.is_object() || !manifest.contains("schema_version") ||
      !manifest["schema_version"].is_number() || manifest["schema_version"].get<double>() != 1)
    throw DesktopUpdateError("桌面更新 manifest schema 無效。");
  if (!manifest.contains("releases") || !manifest["releases"].is_array())
    throw DesktopUpdateError("桌面更新 manifest 缺少 releases。");
  return manifest;
}

}  // namespace

HttpRequest DesktopUpdateManager::request(const std::string& url,
                                          std::chrono::milliseconds timeout) const {
  HttpRequest req;
  req.url = url;
  req.headers = {{"Accept", "application/json"},
                 {"User-Agent", "TarvoloDesktop/" + current_version_}};
  req.timeout = timeout;
  req.check_redirect = [](const std::string& target) { _trusted_url(target); };
  return req;
}

UpdateCheck DesktopUpdateManager::check_update(std::chrono::milliseconds timeout) const {
  UpdateCheck result;
  result.current_version = current_version_;
  try {
    HttpRequest req = request(manifest_url_, timeout);
    req.max_body_bytes = MANIFEST_BODY_LIMIT;
    std::string body;
    try {
      body = http_fetch_text(*transport_, req);
    } catch (const HttpBodyLimitError&) {
      throw DesktopUpdateError("桌面更新 manifest 超過大小限制。");
    }
    const Json manifest = _parse_update_manifest(body);
    result.platform = target_.os;
    result.architecture = target_.architecture;
    const auto entry = _choose_release(manifest, target_);
    if (entry) {
      Json release = _validate_release(*entry);
      const bool newer =
          compare_versions(current_version_, release["latest_version"].get<std::string>()) == -1;
      result.has_update = newer && release["published"].get<bool>();
      result.supported = true;
      result.release = std::move(release);
    }
    result.ok = true;
    return result;
  } catch (const std::exception& e) {
    UpdateCheck failed;
    failed.current_version = current_version_;
    failed.error = std::string("無法檢查桌面更新：") + e.what();
    return failed;
  }
}

UpdateDownload DesktopUpdateManager::download_update(std::chrono::milliseconds timeout) {
  std::lock_guard guard(mutex_);
  UpdateDownload result;
  result.check = check_update(std::min<std::chrono::milliseconds>(timeout, 8s));
  if (!result.check.ok || !result.check.has_update) return result;
  const Json& release = result.check.release;
  fs::path part;
  try {
    std::error_code ec;
    fs::create_directories(root_, ec);
    const std::string name = "Tarvolo-" + release["latest_version"].get<std::string>() +
                             (release["platform"] == "macos" ? ".dmg" : ".exe");
    const fs::path destination = fs::absolute(root_ / name);
    part = destination.parent_path() / ("." + name + "." + token_hex(16) + ".part");
    const std::uint64_t declared = release["size"].get<std::uint64_t>();
    const std::string expected = release["sha256"].get<std::string>();

    Fd out;
    out.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out.fd < 0)
      throw DesktopUpdateError("無法寫入 " + part.string() + "：" + std::strerror(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    std::uint64_t received = 0;
    const std::string too_big = "安裝檔大小超過 manifest 宣告。";

    HttpRequest req = request(release["download_url"].get<std::string>(), timeout);
    req.chunk_bytes = HASH_CHUNK_BYTES;
    transport_->fetch(
        req,
        [&](std::string_view piece) {
          received += piece.size();
          if (received > declared || received > MAX_INSTALLER_BYTES)
            throw DesktopUpdateError(too_big);
          EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
          while (!piece.empty()) {
            const ssize_t n = ::write(out.fd, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
              throw DesktopUpdateError("無法寫入 " + part.string() + "：" + std::strerror(errno));
            piece.remove_prefix(static_cast<std::size_t>(n));
          }
        },
        [&](const HttpResponseInfo& info) {
          // An announced length past the declared size is refused before any byte.
          if (info.content_length && *info.content_length > declared)
            throw DesktopUpdateError(too_big);
        });
    if (::fsync(out.fd) != 0)
      throw DesktopUpdateError("無法寫入 " + part.string() + "：" + std::strerror(errno));
    ::close(out.fd);
    out.fd = -1;
    if (received != declared)
      throw DesktopUpdateError("安裝檔下載不完整（" + std::to_string(received) + "/" +
                               std::to_string(declared) + " bytes）。");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(digest.get(), md, &len);
    static const char* hex = "0123456789abcdef";
    std::string actual;
    for (unsigned i = 0; i < len; ++i) actual += {hex[md[i] >> 4], hex[md[i] & 15]};
    if (actual != expected) throw DesktopUpdateError("安裝檔 SHA-256 驗證失敗。");
    fs::rename(part, destination);
    part.clear();
    try {
      write_json_atomic(root_ / "ready.json", Json{{"version", release["latest_version"]},
                                                   {"path", destination.string()},
                                                   {"sha256", expected},
                                                   {"size", declared}});
    } catch (const AtomicWriteError&) {
      throw DesktopUpdateError("無法安全儲存更新狀態：" + (root_ / "ready.json").string());
    }
    result.downloaded = true;
    result.installer_path = destination.string();
    return result;
  } catch (const std::exception& e) {
    if (!part.empty()) {
      std::error_code ec;
      fs::remove(part, ec);
    }
    result.downloaded = false;
    result.installer_path.clear();
    result.error = std::string("更新下載失敗：") + e.what();
    return result;
  }
}

}  // namespace tarvolo
