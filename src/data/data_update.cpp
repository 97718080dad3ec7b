#include "data/data_update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>

#include "common/atomic_json.h"
#include "common/deployment.h"
#include "common/desktop_runtime.h"
#include "common/dev_settings.h"
#include "common/http_client.h"
#include "common/secure_random.h"
#include "common/text.h"
#include "common/time_format.h"
#include "data/runtime_manifest.h"

namespace tarvolo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const AtomicJsonOptions STORE_JSON{true, false, 2, std::nullopt};
constexpr const char* LOCK_DIR = ".sync.lock";
constexpr const char* STAGING_PREFIX = ".staging-";

// One sync at a time in this process, whatever the root.
std::mutex g_sync_mutex;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<Json> read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Parsed from the stream: the file's text is never held whole beside its tree.
  Json parsed = Json::parse(in, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// (year, month, day) of a dated version, when it is one.
std::optional<std::tuple<int, int, int>> dated_prefix(const std::string& v) {
  if (v.size() < 10 || v[4] != '.' || v[7] != '.') return std::nullopt;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit(v[static_cast<std::size_t>(i)])) return std::nullopt;
  if (v.size() > 10 && v[10] != '.' && v[10] != '_' && v[10] != '-') return std::nullopt;
  const int y = std::stoi(v.substr(0, 4)), m = std::stoi(v.substr(5, 2)),
            d = std::stoi(v.substr(8, 2));
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > days[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  return std::make_tuple(y, m, d);
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::string errno_text(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

// --- names, versions, URLs ---------------------------------------------------

std::string RUNTIME_DATA_MANIFEST_URL() {
  if (auto url = env(DATA_MANIFEST_URL_ENV); url && !trim_ascii(*url).empty()) return *url;
  return "https://" + update_service_www_host() + "/runtime-data/manifest.json";
}

bool is_runtime_data_file(const std::string& name) {
  return std::any_of(RUNTIME_DATA_FILES.begin(), RUNTIME_DATA_FILES.end(),
                     [&](const char* n) { return name == n; });
}

bool is_data_version(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  auto alnum = [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (!alnum(text[0])) return false;
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool meets_min_version(const std::string& version, const std::optional<std::string>& minimum) {
  if (!minimum) return true;
  const auto a = dated_prefix(version), b = dated_prefix(*minimum);
  if (a && b) return *a >= *b;
  return version == *minimum;
}

void _validate_https_url(const std::string& url, const std::vector<std::string>& trusted_hosts) {
  const std::string untrusted = "不受信任的資料網址：" + url;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    throw DataUpdateError(untrusted);
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || !value) return "";
    std::string out(value);
    curl_free(value);
    return out;
  };
  const std::string host = ascii_lower(part(CURLUPART_HOST));
  if (ascii_lower(part(CURLUPART_SCHEME)) != "https" ||
      std::find(trusted_hosts.begin(), trusted_hosts.end(), host) == trusted_hosts.end())
    throw DataUpdateError(untrusted);
  if (!part(CURLUPART_USER).empty() || !part(CURLUPART_PASSWORD).empty() ||
      !part(CURLUPART_FRAGMENT).empty())
    throw DataUpdateError("資料網址不得包含帳密或 fragment。");
}

// --- cross-process lock ------------------------------------------------------

// The lock directory holds created_at (seconds since the epoch) and the
// owner's process id: a lock whose owner has died is taken over at once
// instead of blocking updates for the stale period.
struct DataUpdateManager::SyncLock {
  fs::path dir;
  bool held = false;

  explicit SyncLock(const fs::path& root) : dir(root / LOCK_DIR) {
    fs::create_directories(root);
    if (try_create()) return;
    if (!is_stale()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
    (void)try_create();
  }
  ~SyncLock() {
    if (!held) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Filled in beside the target and renamed into place, so the lock never
  // exists without its created_at.
  bool try_create() {
    const fs::path temp =
        dir.parent_path() / (std::string(LOCK_DIR) + "." + token_hex(16) + ".tmp");
    std::error_code ec;
    fs::create_directory(temp, ec);
    if (ec) return false;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%.6f", now_seconds());
    std::ofstream(temp / "created_at") << stamp;
    std::ofstream(temp / "pid") << ::getpid();
    held = ::rename(temp.c_str(), dir.c_str()) == 0;
    if (!held) fs::remove_all(temp, ec);
    return held;
  }

  bool is_stale() const {
    double created = 0;
    {
      std::ifstream in(dir / "created_at");
      std::string text;
      if (in >> text) {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (end && *end == '\0' && std::isfinite(v)) created = v;
      }
    }
    if (now_seconds() - created > LOCK_STALE_SECONDS) return true;
    std::ifstream in(dir / "pid");
    long pid = 0;
    if (in >> pid && pid > 0 && pid != ::getpid())
      return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    return false;
  }
};

// --- manager -----------------------------------------------------------------

DataUpdateManager::DataUpdateManager(DataUpdateOptions options)
    : root_(options.root.empty() ? get_user_data_dir() / "runtime-data" : options.root),
      shipped_dir_(options.shipped_dir.empty() ? get_resource_dir() / "data" : options.shipped_dir),
      manifest_url_(options.manifest_url.value_or(RUNTIME_DATA_MANIFEST_URL())),
      http_(options.http),
      min_version_(std::move(options.min_version)),
      trusted_hosts_(options.trusted_hosts.value_or(trusted_update_hosts())) {
  if (options.public_key_pem) public_key_pem_ = *options.public_key_pem;
  _validate_https_url(manifest_url_, trusted_hosts_);
}

DataUpdateManager::~DataUpdateManager() = default;

std::optional<std::string> DataUpdateManager::current_version() const {
  auto pointer = read_json_file(root_ / "current.json");
  if (!pointer || !pointer->is_object()) return std::nullopt;
  auto it = pointer->find("data_version");
  if (it == pointer->end() || !it->is_string() || !is_data_version(it->get<std::string>()))
    return std::nullopt;
  return it->get<std::string>();
}

Json DataUpdateManager::status() const {
  if (auto stored = read_json_file(root_ / "status.json"); stored && stored->is_object())
    return *stored;
  const auto version = current_version();
  return {{"checked_at", nullptr},
          {"current_version", version ? Json(*version) : Json(nullptr)},
          {"success", true},
          {"updated", false},
          {"busy", false}};
}

fs::path DataUpdateManager::active_file(const std::string& name) const {
  if (!is_runtime_data_file(name)) throw DataUpdateError("不允許的資料檔案：" + name);
  if (auto v = current_version(); v && meets_min_version(*v, min_version_)) {
    const fs::path candidate = root_ / "versions" / *v / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return shipped_dir_ / name;
}

Json DataUpdateManager::write_status(Json record) const {
  const auto version = current_version();
  Json out = {{"checked_at", utc_iso_now()},
              {"current_version", version ? Json(*version) : Json(nullptr)}};
  for (auto& [key, value] : record.items()) out[key] = value;
  try {
    write_json_atomic(root_ / "status.json", out, STORE_JSON);
  } catch (const std::exception&) {
    // The caller still learns the outcome; the next status() shows the old record.
  }
  return out;
}

Json DataUpdateManager::sync(std::chrono::milliseconds timeout) {
  std::lock_guard process_lock(g_sync_mutex);
  std::unique_ptr<SyncLock> lock;
  try {
    lock = std::make_unique<SyncLock>(root_);
  } catch (const std::exception& e) {
    return write_status({{"success", false},
                         {"updated", false},
                         {"busy", false},
                         {"error", std::string("資料更新失敗：") + e.what()}});
  }
  if (!lock->held) return write_status({{"success", true}, {"updated", false}, {"busy", true}});
  remove_leftover_staging();
  const fs::path staging = root_ / (STAGING_PREFIX + token_hex(16));
  Json result;
  try {
    result = run_sync(timeout, staging);
  } catch (const std::exception& e) {
    result = write_status({{"success", false},
                           {"updated", false},
                           {"busy", false},
                           {"error", std::string("資料更新失敗：") + e.what()}});
  }
  std::error_code ec;
  fs::remove_all(staging, ec);
  return result;
}

void DataUpdateManager::remove_leftover_staging() const {
  // Holding the lock, no other sync of this root is running: any staging
  // directory left is from a sync that was killed.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(STAGING_PREFIX, 0) == 0) fs::remove_all(entry.path(), ec);
  }
}

Json DataUpdateManager::run_sync(std::chrono::milliseconds timeout, const fs::path& staging) {
  fs::create_directories(root_ / "versions");
  if (!http_) http_ = make_http_client();
  std::string key = public_key_pem_;
  if (key.empty()) {
    key = built_in_data_public_key();
    if (auto file = dev_run_settings().data_public_key_file) {
      std::ifstream in(*file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      if (!in) throw DataUpdateError("無法讀取資料 public key：" + file->string());
      key = text.str();
    }
  }

  HttpRequest request;
  request.url = manifest_url_;
  request.headers = {{"Accept", "application/json"}, {"User-Agent", DATA_USER_AGENT}};
  request.timeout = timeout;
  request.max_body_bytes = MAX_MANIFEST_BYTES;
  request.check_redirect = [this](const std::string& url) {
    _validate_https_url(url, trusted_hosts_);
  };
  std::string body;
  try {
    body = http_fetch_text(*http_, request);
  } catch (const HttpBodyLimitError&) {
    throw DataUpdateError("資料 manifest 超過大小限制。");
  }
  const Json payload = Json::parse(body, nullptr, false);
  if (payload.is_discarded()) throw DataUpdateError("資料 manifest 不是有效的 UTF-8 JSON。");
  const RuntimeDataManifest manifest = parse_runtime_manifest(payload, key, trusted_hosts_);

  if (manifest.data_version == current_version())
    return write_status({{"success", true}, {"updated", false}, {"busy", false}});

  if (!fs::create_directory(staging))
    throw DataUpdateError("無法建立暫存資料夾：" + staging.string());
  for (const ManifestFile& file : manifest.files) download_file(file, staging, timeout);
  write_json_atomic(staging / "manifest.json", manifest_to_json(manifest), STORE_JSON);

  const fs::path target = root_ / "versions" / manifest.data_version;
  if (fs::exists(target)) fs::remove_all(target);
  fs::rename(staging, target);
  fsync_dir(root_ / "versions");
  write_json_atomic(root_ / "current.json",
                    Json{{"schema_version", 1},
                         {"data_version", manifest.data_version},
                         {"activated_at", utc_iso_now()}},
                    STORE_JSON);
  prune_versions(manifest.data_version);
  return write_status({{"success", true},
                       {"updated", true},
                       {"busy", false},
                       {"data_version", manifest.data_version}});
}

void DataUpdateManager::download_file(const ManifestFile& file, const fs::path& staging,
                                      std::chrono::milliseconds timeout) {
  const fs::path path = staging / file.name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw DataUpdateError(errno_text("cannot create", path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    throw DataUpdateError("SHA-256 unavailable");

  HttpRequest request;
  request.url = file.url;
  request.headers = {{"Accept", "application/json"}, {"User-Agent", DATA_USER_AGENT}};
  request.timeout = timeout;
  request.chunk_bytes = DOWNLOAD_CHUNK_BYTES;
  request.check_redirect = [this](const std::string& url) {
    _validate_https_url(url, trusted_hosts_);
  };
  std::uint64_t received = 0;
  http_->fetch(request, [&](std::string_view piece) {
    received += piece.size();
    if (received > file.size || received > MAX_FILE_BYTES)
      throw DataUpdateError(file.name + " 的下載大小超過 manifest 宣告。");
    EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw DataUpdateError(errno_text("cannot write", path));
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  if (::fsync(fd) != 0) throw DataUpdateError(errno_text("cannot flush", path));
  if (received != file.size)
    throw DataUpdateError(file.name + " 下載不完整（" + std::to_string(received) + "/" +
                          std::to_string(file.size) + " bytes）。");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(digest.get(), md, &md_len);
  static const char* hex = "0123456789abcdef";
  std::string actual;
  for (unsigned int i = 0; i < md_len; ++i) {
    actual += hex[md[i] >> 4];
    actual += hex[md[i] & 15];
  }
  if (actual != file.sha256) throw DataUpdateError(file.name + " 的 SHA-256 驗證失敗。");
  // Checked as it is read back: no file is held as a whole tree.
  validate_runtime_data_file(file.name, path);
}

void DataUpdateManager::prune_versions(const std::string& active) const {
  std::vector<std::pair<fs::file_time_type, std::string>> dirs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_ / "versions", ec)) {
    if (!entry.is_directory(ec)) continue;
    dirs.emplace_back(fs::last_write_time(entry.path(), ec), entry.path().filename().string());
  }
  std::sort(dirs.begin(), dirs.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::set<std::string> keep = {active};
  for (const auto& [_, name] : dirs)
    if (keep.size() < 2) keep.insert(name);
  for (const auto& [_, name] : dirs)
    if (!keep.count(name) && is_data_version(name)) fs::remove_all(root_ / "versions" / name, ec);
}

// --- shared manager ----------------------------------------------------------

DataUpdateManager& default_data_update_manager() {
  static std::mutex mutex;
  static std::unique_ptr<DataUpdateManager> manager;
  std::lock_guard lock(mutex);
  if (!manager) {
    DataUpdateOptions options;
    options.min_version = BUNDLED_RUNTIME_DATA_MIN_VERSION;
    manager = std::make_unique<DataUpdateManager>(std::move(options));
  }
  return *manager;
}

fs::path runtime_data_path(const std::string& name) {
  if (!is_packaged_run() && env(DEV_USE_ACTIVE_RUNTIME_DATA_ENV) != "1") {
    if (!is_runtime_data_file(name)) throw DataUpdateError("不允許的資料檔案：" + name);
    return get_resource_dir() / "data" / name;
  }
  return default_data_update_manager().active_file(name);
}

}  // namespace tarvolo
