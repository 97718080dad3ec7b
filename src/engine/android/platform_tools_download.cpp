/*
 * Downloads Android platform-tools for the current platform into the user tools directory, unpacks
 * it there and makes adb executable. download_platform_tools holds a process-wide lock, reads the
 * settings (a test override or the defaults), builds the URL, then runs fetch and unpack in that
 * order. fetch streams the body through an HttpGetTransport (libcurl unless the settings supply
 * one) into a .part file. It checks the final URL and Content-Length when the response starts, and
 * the running byte count on every piece. unpack checks the total declared size, then each member's
 * link bit and resolved path, all before writing anything. Any thrown error is printed, both
 * scratch files are deleted and the call returns false.
 */
#include "engine/android/platform_tools_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include "common/console.h"
#include "common/desktop_runtime.h"
#include "common/text.h"
#include "engine/android/adb_tools.h"

namespace tarvolo {
namespace {

namespace fs = std::filesystem;
using Error = PlatformToolsDownloadError;

constexpr const char* MSG_REDIRECT = "Platform Tools 下載被重新導向到未授權的來源。";
constexpr const char* MSG_BAD_LENGTH = "Platform Tools 下載回應的檔案大小格式無效。";
constexpr const char* MSG_TOO_BIG = "Platform Tools 下載檔超過 256 MiB 安全上限。";
constexpr const char* MSG_EMPTY = "Platform Tools 下載內容為空。";
constexpr const char* MSG_UNPACKED_TOO_BIG = "Platform Tools 解壓縮內容超過 1 GiB 安全上限。";
constexpr const char* MSG_SYMLINK = "Platform Tools 壓縮檔包含不允許的符號連結：";
constexpr const char* MSG_UNSAFE_PATH = "Platform Tools 壓縮檔包含不安全路徑：";
constexpr const char* MSG_NO_ADB = "Platform Tools 壓縮檔缺少預期的 ADB 執行檔。";

// Guards the override below; nullopt means the default settings are used.
std::mutex g_settings_mutex;
std::optional<PlatformToolsDownloadSettings> g_settings_override;
// Both scratch files have fixed names: one download at a time.
std::mutex g_download_mutex;

std::string lower(std::string s) {
  // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Only these two literal forms count, so a host such as "localhost" never gets plain HTTP.
bool is_loopback_host(const std::string& host) { return host == "127.0.0.1" || host == "::1"; }

bool plain_http(const PlatformToolsDownloadSettings& s) {
  // Both conditions are needed: loopback_http with a non-loopback host still yields https.
  return s.loopback_http && is_loopback_host(s.host);
}

// --- libcurl transport -------------------------------------------------------

class CurlTransport final : public HttpGetTransport {
 public:
  // schemes_ is a libcurl protocol list such as "https", applied to the first request and to every
  // redirect.
  explicit CurlTransport(std::string schemes) : schemes_(std::move(schemes)) {}

  void get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
           std::chrono::seconds timeout, HttpStreamHandler& handler) override {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw Error("無法初始化 HTTP 連線");
    curl_slist* list = nullptr;
    // Each header is sent as "Name: value".
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list,
                                                                            &curl_slist_free_all);

    // Transfer lives on this frame and the callbacks get its address, so it is valid only while
    // curl_easy_perform runs.
    Transfer t;
    t.handler = &handler;
    t.curl = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, schemes_.c_str());
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, schemes_.c_str());
    // Redirects are followed, up to 10, but only over schemes_; the final host is checked by the
    // handler's on_response.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A time-out bounds the connection and every stall, not the whole (large) body.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
    // Together with LOW_SPEED_TIME this aborts a transfer averaging under 1 byte per second for
    // the whole time-out, e.g. 60 seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &CurlTransport::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CurlTransport::on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    CURLcode rc = curl_easy_perform(c);
    // Handler errors are rethrown before rc is checked, so the caller sees the handler's own error
    // rather than libcurl's write error caused by returning 0.
    if (t.failure) std::rethrow_exception(t.failure);
    // A handler that declined the response or body ends the call quietly, without an error.
    if (t.aborted) return;
    if (rc != CURLE_OK) throw Error(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    // begin runs only from on_write, so without this a bodiless response would skip the status and
    // URL checks.
    if (!t.started) t.begin();  // empty body: the response still gets its say
    if (t.failure) std::rethrow_exception(t.failure);
  }

 private:
  // Per-call state shared by the header and write callbacks through the user pointer.
  struct Transfer {
    HttpStreamHandler* handler = nullptr;
    CURL* curl = nullptr;
    std::optional<std::string> content_length;
    bool started = false;
    bool aborted = false;
    std::exception_ptr failure;

    // Called once before the first body byte of the final response.
    bool begin() {
      started = true;
      try {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // A non-2xx status is thrown here and caught below, since exceptions must not cross
        // libcurl's C callbacks.
        if (status < 200 || status > 299) throw Error("HTTP " + std::to_string(status));
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        if (!handler->on_response(effective ? effective : "", content_length)) aborted = true;
      } catch (...) {
        failure = std::current_exception();
      }
      // False makes on_write return 0, which libcurl treats as a write error and stops the
      // transfer.
      return !aborted && !failure;
    }
  };

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.substr(0, 5) == "HTTP/") {
      // A status line starts a new response, so a Content-Length from a redirect response is not
      // kept for the final one.
      t->content_length.reset();  // a new response (after a redirect)
    } else if (auto colon = line.find(':');
               colon != std::string_view::npos &&
               lower(std::string(line.substr(0, colon))) == "content-length") {
      // The name is matched case-insensitively and the value is trimmed; the final response's last
      // such header wins.
      t->content_length = trim(line.substr(colon + 1));
    }
    return size * n;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The first body piece triggers begin; returning 0 stops libcurl.
    if (!t->started && !t->begin()) return 0;
    try {
      if (!t->handler->on_body(std::string_view(data, size * n))) {
        t->aborted = true;
        return 0;
      }
    } catch (...) {
      t->failure = std::current_exception();
      return 0;
    }
    return size * n;
  }

  std::string schemes_;
};

// --- download ---------------------------------------------------------------

void check_final_url(const std::string& final_url, const PlatformToolsDownloadSettings& s) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  char* scheme = nullptr;
  char* host = nullptr;
  // Any parse failure leaves ok false and is reported as a redirect to a source that is not
  // allowed.
  bool ok = u && curl_url_set(u.get(), CURLUPART_URL, final_url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  std::string scheme_text = scheme ? lower(scheme) : "";
  std::string host_text = host ? lower(host) : "";
  curl_free(scheme);
  curl_free(host);
  // libcurl gives an IPv6 host in brackets, e.g. "[::1]"; stripping them lets it equal the
  // configured "::1". The port is not compared.
  if (host_text.size() > 2 && host_text.front() == '[' && host_text.back() == ']')
    host_text = host_text.substr(1, host_text.size() - 2);
  const std::string expected_scheme = plain_http(s) ? "http" : "https";
  if (!ok || scheme_text != expected_scheme || host_text != lower(s.host))
    throw Error(MSG_REDIRECT);
}

void check_content_length(const std::optional<std::string>& value, std::uint64_t limit) {
  // A missing or blank header is accepted; the running count in fetch still enforces the limit.
  if (!value) return;
  const std::string text = trim(*value);
  if (text.empty()) return;
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    throw Error(MSG_BAD_LENGTH);
  // find_first_not_of gives npos for all zeros, and min turns that into an empty substring, so
  // "000" passes.
  const std::string digits = text.substr(std::min(text.find_first_not_of('0'), text.size()));
  // Over 19 digits cannot fit in uint64 and is rejected before stoull could overflow; with limit
  // 1000, "0001001" becomes "1001" and throws.
  if (digits.size() > 19 || (!digits.empty() && std::stoull(digits) > limit))
    throw Error(MSG_TOO_BIG);
}

// Closes the descriptor on scope exit; setting fd to -1 after an explicit close prevents a second
// close.
struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    // write may put fewer bytes than asked, so the loop continues from where it stopped; EINTR
    // retries.
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw Error("無法寫入 " + path.string() + ": " + std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(put));
  }
}

// Streams the body into `part`, then moves it to `archive`.
void fetch(const PlatformToolsDownloadSettings& s, const std::string& url, const fs::path& part,
           const fs::path& archive) {
  FileHandle file;
  // O_TRUNC makes a .part left by an earlier failed run start over.
  file.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file.fd < 0) throw Error("無法建立 " + part.string() + ": " + std::strerror(errno));

  std::uint64_t count = 0;
  // Pieces collect here and are written once PLATFORM_TOOLS_READ_PIECE bytes are pending.
  std::string pending;  // written in whole pieces
  auto flush_pending = [&] {
    write_all(file.fd, pending, part);
    pending.clear();
  };
  HttpStreamHandler handler;
  handler.on_response = [&](const std::string& final_url,
                            const std::optional<std::string>& length) {
    check_final_url(final_url, s);
    check_content_length(length, s.max_download_bytes);
    return true;
  };
  handler.on_body = [&](std::string_view piece) {
    count += piece.size();
    // This limit applies even when Content-Length is absent or understates the body.
    if (count > s.max_download_bytes) throw Error(MSG_TOO_BIG);
    pending.append(piece);
    if (pending.size() >= PLATFORM_TOOLS_READ_PIECE) flush_pending();
    return true;
  };
  auto transport =
      s.transport ? s.transport : make_curl_transport(plain_http(s) ? "http" : "https");
  transport->get(url, {{"User-Agent", "Tarvolo-Desktop"}}, std::chrono::seconds(60), handler);
  flush_pending();
  // fsync before the rename, so the archive name appears only once its data is on disk.
  if (::fsync(file.fd) != 0) throw Error("無法寫入 " + part.string() + ": " + std::strerror(errno));
  ::close(file.fd);
  file.fd = -1;
  // An empty body leaves the .part file in place; the caller's cleanup removes it.
  if (count == 0) throw Error(MSG_EMPTY);
  fs::rename(part, archive);
}

struct ZipHandle {
  zip_t* za = nullptr;
  ~ZipHandle() {
    if (za) zip_discard(za);
  }
};

struct ZipFileHandle {
  zip_file_t* zf = nullptr;
  ~ZipFileHandle() {
    if (zf) zip_fclose(zf);
  }
};

// Compares whole path components, so root /a/b does not contain /a/bc, unlike a string prefix
// test.
bool is_within(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    // A root ending in a separator has an empty last component, which is skipped.
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

// Member name as the extractor writes it: no empty, "." or ".." parts.
fs::path member_target(const fs::path& root, const std::string& name) {
  // Drops empty, "." and ".." parts instead of applying them: "a/./b//../c" becomes root/a/b/c.
  fs::path target = root;
  std::size_t start = 0;
  // The <= lets a name ending in '/' yield its final empty part, which is then skipped.
  while (start <= name.size()) {
    auto slash = name.find('/', start);
    std::string part =
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != "." && part != "..") target /= part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return target;
}

void unpack(const PlatformToolsDownloadSettings& s, const fs::path& archive,
            const fs::path& tools) {
  ZipHandle zip;
  int error_code = 0;
  zip.za = zip_open(archive.c_str(), ZIP_RDONLY, &error_code);
  if (!zip.za) {
    zip_error_t err;
    zip_error_init_with_code(&err, error_code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw Error("無法開啟 Platform Tools 壓縮檔: " + text);
  }
  // canonical needs tools to exist (download_platform_tools creates it) and resolves its symlinks
  // for the is_within comparisons.
  const fs::path root = fs::canonical(tools);
  const zip_int64_t count = zip_get_num_entries(zip.za, 0);

  struct Member {
    zip_uint64_t index;
    std::string name;
    zip_uint64_t size;
  };
  std::vector<Member> members;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.za, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME))
      throw Error(std::string("無法讀取 Platform Tools 壓縮檔: ") + zip_strerror(zip.za));
    // A member without a known size counts as 0, and the sum saturates at UINT64_MAX instead of
    // wrapping.
    const zip_uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    total = (total > UINT64_MAX - size) ? UINT64_MAX : total + size;
    members.push_back({static_cast<zip_uint64_t>(i), st.name, size});
  }
  // This limit uses declared sizes only; the read loop below holds each member to its declared
  // size.
  if (total > s.max_extracted_bytes) throw Error(MSG_UNPACKED_TOO_BIG);

  // Every member is checked before anything is written.
  for (const Member& m : members) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // The high 16 bits carry the Unix mode; file type bits equal to 0120000 mark a symbolic link.
    // If the attributes cannot be read, the member is not rejected.
    if (zip_file_get_external_attributes(zip.za, m.index, 0, &opsys, &attributes) == 0 &&
        ((attributes >> 16) & 0170000) == 0120000)
      throw Error(MSG_SYMLINK + m.name);
    std::error_code ec;
    // weakly_canonical resolves ".." and existing symlinks, so "../x" lands outside root and is
    // refused.
    const fs::path resolved = fs::weakly_canonical(root / m.name, ec);
    if (ec || !is_within(root, resolved)) throw Error(MSG_UNSAFE_PATH + m.name);
  }

  for (const Member& m : members) {
    // Files are written to member_target's path, with ".." parts dropped, not to the resolved path
    // checked above.
    const fs::path target = member_target(root, m.name);
    // A name ending in '/' is a directory entry.
    if (m.name.empty() || m.name.back() == '/') {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    ZipFileHandle in;
    in.zf = zip_fopen_index(zip.za, m.index, 0);
    if (!in.zf) throw Error("無法解壓縮 " + m.name + ": " + zip_strerror(zip.za));
    FileHandle out;
    // O_TRUNC overwrites any file already at the target, such as an earlier install.
    out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out.fd < 0) throw Error("無法寫入 " + target.string() + ": " + std::strerror(errno));
    std::vector<char> buffer(256 * 1024);
    zip_uint64_t written = 0;
    while (true) {
      zip_int64_t got = zip_fread(in.zf, buffer.data(), buffer.size());
      if (got < 0) throw Error("無法解壓縮 " + m.name + ": " + zip_file_strerror(in.zf));
      if (got == 0) break;
      written += static_cast<zip_uint64_t>(got);
      // The size limit was checked on the declared sizes; hold members to them.
      if (written > m.size) throw Error(MSG_UNPACKED_TOO_BIG);
      write_all(out.fd, std::string_view(buffer.data(), static_cast<std::size_t>(got)), target);
    }
  }
}

}  // namespace

std::shared_ptr<HttpGetTransport> make_curl_transport(std::string allowed_schemes) {
  return std::make_shared<CurlTransport>(std::move(allowed_schemes));
}

PlatformToolsDownloadSettings platform_tools_download_settings() {
  std::lock_guard lock(g_settings_mutex);
  // Returns a copy taken under the lock, so callers never share the override.
  return g_settings_override ? *g_settings_override : PlatformToolsDownloadSettings{};
}

void set_platform_tools_download_settings(std::optional<PlatformToolsDownloadSettings> settings) {
  std::lock_guard lock(g_settings_mutex);
  // Passing nullopt restores the defaults.
  g_settings_override = std::move(settings);
}

std::string platform_tools_url(const PlatformToolsDownloadSettings& s) {
  const std::string platform = s.platform.empty() ? platform_key() : s.platform;
  // Any platform key other than win32 or darwin maps to linux.
  const char* os = platform == "win32" ? "windows" : platform == "darwin" ? "darwin" : "linux";
  std::string authority = s.host;
  std::string scheme = "https";
  if (plain_http(s)) {
    scheme = "http";
    if (s.host == "::1") authority = "[::1]";
    if (s.loopback_port > 0) authority.append(1, ':').append(std::to_string(s.loopback_port));
  }
  return scheme + "://" + authority + "/android/repository/platform-tools-latest-" + os + ".zip";
}

bool download_platform_tools() {
  // Held for the whole call because the scratch file names are fixed.
  std::lock_guard lock(g_download_mutex);
  const PlatformToolsDownloadSettings settings = platform_tools_download_settings();
  const std::string platform = settings.platform.empty() ? platform_key() : settings.platform;
  const bool windows = platform == "win32";
  const fs::path tools = adb_search_places().user_tools_dir;
  const fs::path part = tools / "platform-tools.zip.part";
  const fs::path archive = tools / "platform-tools.zip";

  auto remove_scratch = [&] {
    std::error_code ec;
    fs::remove(part, ec);
    fs::remove(archive, ec);
  };
  try {
    fs::create_directories(tools);
    const std::string url = platform_tools_url(settings);
    console_line("  📥 下載 Platform Tools...");
    console_line("     " + url);

    fetch(settings, url, part, archive);
    console_line("  📦 解壓縮中...");
    unpack(settings, archive, tools);
    // Scratch files are removed as soon as unpacking succeeds, before the adb check.
    remove_scratch();

    const fs::path adb = tools / "platform-tools" / adb_executable_name(windows);
    std::error_code ec;
    if (!fs::is_regular_file(adb, ec)) throw Error(MSG_NO_ADB);
    if (!windows) {
      // replace sets exactly rwxr-xr-x, whatever the file's mode from the archive.
      fs::permissions(adb,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec,
                      fs::perm_options::replace);
    }
    // Clears the cached path so the next lookup can find the new adb.
    reset_cached_adb_path();
    console_line("  ✅ Platform Tools 已安裝到 " + tools.string() + "/platform-tools/");
    return true;
  } catch (const std::exception& e) {
    console_line(std::string("  ❌ 下載失敗: ") + e.what());
  } catch (...) {
    console_line("  ❌ 下載失敗: unknown error");
  }
  // Reached only after an error; unpacked files stay in place, only the two scratch files are
  // deleted.
  remove_scratch();
  return false;
}

}  // namespace tarvolo
