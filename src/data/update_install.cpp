// Installing a verified download: the Windows installer after its signature
// check, or on macOS the update process that swaps the application bundle.

#include <fcntl.h>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "common/atomic_json.h"
#include "common/desktop_runtime.h"
#include "common/dev_settings.h"
#include "common/process.h"
#include "common/secure_random.h"
#include "common/text.h"
#include "common/unicode_chars.h"
#include "data/desktop_updater.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

bool ends_with_ci(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

// Invalid bytes become U+FFFD; `valid` tells whether there were none.
std::string utf8_replacing(const std::string& bytes, bool* valid = nullptr) {
  std::string out;
  out.reserve(bytes.size());
  bool clean = true;
  for (std::size_t i = 0; i < bytes.size();) {
    const DecodedChar c = decode_utf8_at(bytes, i);
    if (c.code_point == INVALID_UTF8_UNIT) {
      out += "\xEF\xBF\xBD";
      clean = false;
    } else {
      out.append(bytes, i, c.length);
    }
    i += c.length;
  }
  if (valid) *valid = clean;
  return out;
}

// The first `max_chars` characters of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < max_chars; ++n)
    i += decode_utf8_at(text, i).length;
  return text.substr(0, i);
}

std::string escape_applescript(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string hex_digest(const unsigned char* md, unsigned len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

PlistPtr parse_plist(const std::string& data) {
  plist_t root = nullptr;
  if (!data.empty() && data.size() < UINT32_MAX)
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  return PlistPtr(root);
}

std::optional<std::string> plist_text(plist_t dict, const char* key) {
  plist_t node =
      dict && plist_get_node_type(dict) == PLIST_DICT ? plist_dict_get_item(dict, key) : nullptr;
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string out = value ? value : "";
  std::free(value);
  return out;
}

std::string read_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) throw DesktopUpdateError("無法讀取：" + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value after "Key=" on the first line that starts with it.
std::optional<std::string> codesign_field(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + "=", 0) == 0) return trim(std::string_view(line).substr(key.size() + 1));
  }
  return std::nullopt;
}

// The certificate subject's common name, trimmed and case-folded.
std::string subject_common_name(const std::string& subject) {
  const std::string lower = ascii_lower(subject);
  for (std::size_t at = lower.find("cn="); at != std::string::npos;
       at = lower.find("cn=", at + 1)) {
    std::size_t before = at;
    while (before > 0 && (lower[before - 1] == ' ' || lower[before - 1] == '\t')) --before;
    if (before != 0 && lower[before - 1] != ',') continue;
    if (before == 0 && at != 0) continue;  // only blanks after a comma, not at the start
    const std::size_t start = at + 3;
    const std::size_t end = subject.find(',', start);
    return ascii_lower(
        trim(subject.substr(start, end == std::string::npos ? std::string::npos : end - start)));
  }
  return {};
}

std::string random_hex32() { return token_hex(16); }

void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// This system, unless a development run names another ("macos/arm64").
DesktopTarget running_or_dev_target() {
  const auto named = dev_run_settings().update_target;
  if (named) {
    const auto slash = named->find('/');
    if (slash != std::string::npos && slash > 0 && slash + 1 < named->size())
      return {named->substr(0, slash), _desktop_architecture(named->substr(slash + 1))};
  }
  return desktop_target();
}

}  // namespace

const char* const TRUSTED_MACOS_TEAM_ID = TARVOLO_MACOS_TEAM_ID;

const std::vector<std::string>& TRUSTED_WINDOWS_PUBLISHER_COMMON_NAMES() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    std::string all = TARVOLO_WINDOWS_PUBLISHERS;
    std::size_t start = 0;
    while (start <= all.size()) {
      std::size_t end = all.find(';', start);
      if (end == std::string::npos) end = all.size();
      std::string name = ascii_lower(trim(all.substr(start, end - start)));
      if (!name.empty()) out.push_back(name);
      start = end + 1;
    }
    return out;
  }();
  return names;
}

FileDigest _sha256_file(const fs::path& path, std::uint64_t max_bytes) {
  const std::string unreadable = "無法讀取安裝檔：" + path.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw DesktopUpdateError(unreadable);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> chunk(HASH_CHUNK_BYTES);
  std::uint64_t count = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw DesktopUpdateError(unreadable);
    }
    if (n == 0) break;
    count += static_cast<std::uint64_t>(n);
    if (count > max_bytes) {
      ::close(fd);
      throw DesktopUpdateError("安裝檔超過允許的大小上限。");
    }
    EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return {hex_digest(md, len), count};
}

// ---- Windows ---------------------------------------------------------------

std::string authenticode_script() {
  return "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8\n"
         "$signature = Get-AuthenticodeSignature -LiteralPath $args[0]\n"
         "[pscustomobject]@{\n"
         "  Status = [string]$signature.Status\n"
         "  Subject = [string]$signature.SignerCertificate.Subject\n"
         "  Thumbprint = [string]$signature.SignerCertificate.Thumbprint\n"
         "} | ConvertTo-Json -Compress";
}

AuthenticodeSignature _verify_windows_authenticode(const fs::path& installer,
                                                   const InstallHost& host) {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(WINDOWS_SIGNATURE_TIMEOUT_SECONDS);
  // Only the system's own modules: nothing the user installed can answer for
  // Get-AuthenticodeSignature.
  options.env["PSModulePath"] =
      windows_folder(host.system_root) + "\\System32\\WindowsPowerShell\\v1.0\\Modules";
  const ProcessResult r = run_process(
      {host.programs.powershell.string(), "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
       "Bypass", "-Command", authenticode_script(), installer.string()},
      options);
  bool out_valid = false, err_valid = false;
  utf8_replacing(r.out, &out_valid);
  const std::string err = utf8_replacing(r.err, &err_valid);
  if (!r.started || r.timed_out || !out_valid || !err_valid)
    throw DesktopUpdateError("無法驗證 Windows 安裝檔簽章。");
  if (r.exit_code != 0) {
    std::string detail = first_chars(trim(err), 240);
    throw DesktopUpdateError("Windows 安裝檔簽章驗證失敗：" +
                             (detail.empty() ? "PowerShell error" : detail));
  }
  std::string out = r.out;
  while (out.rfind("\xEF\xBB\xBF", 0) == 0) out.erase(0, 3);
  const Json parsed = Json::parse(out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    throw DesktopUpdateError("Windows 安裝檔簽章回應格式無效。");
  auto field = [&](const char* key) {
    const auto it = parsed.find(key);
    if (it == parsed.end() || it->is_null()) return std::string();
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  AuthenticodeSignature sig{field("Status"), field("Subject"), field("Thumbprint")};
  for (char& c : sig.thumbprint)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (sig.status != "Valid" || sig.subject.empty() || sig.thumbprint.empty())
    throw DesktopUpdateError("Windows 安裝檔沒有有效簽章（" +
                             (sig.status.empty() ? "Unknown" : sig.status) + "）。");
  const std::string name = subject_common_name(sig.subject);
  const auto& trusted = TRUSTED_WINDOWS_PUBLISHER_COMMON_NAMES();
  if (name.empty() || std::find(trusted.begin(), trusted.end(), name) == trusted.end())
    throw DesktopUpdateError("Windows 安裝檔的簽署者不是 Tarvolo 發行者。");
  return sig;
}

// ---- install_ready_update --------------------------------------------------

InstallHost InstallHost::current() {
  InstallHost host;
  host.platform = platform_key();
  host.packaged = is_packaged_run();
  std::error_code ec;
  host.executable = fs::read_symlink("/proc/self/exe", ec);
  host.pid = static_cast<long long>(::getpid());
  const char* root = std::getenv("SystemRoot");
  if (root) host.system_root = root;
  host.programs = current_system_programs();
  host.shell_open = [](const fs::path&) {
    // Only the Windows build has a shell open action.
    throw DesktopUpdateError("這個安裝檔不適用於目前作業系統。");
  };
  host.launch_detached = [](const std::vector<std::string>& argv) {
    std::string error;
    if (!spawn_detached(argv, &error)) throw DesktopUpdateError("無法啟動更新程序：" + error);
  };
  return host;
}

fs::path _current_macos_app_bundle(const fs::path& executable) {
  std::error_code ec;
  fs::path path = fs::canonical(executable, ec);
  if (ec) path = executable;
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    if (ends_with_ci(p.filename().string(), ".app")) return p;
    if (p == p.parent_path()) break;
  }
  throw DesktopUpdateError("目前不是從已安裝的 macOS App 啟動，無法原位更新。");
}

InstallerLaunch install_ready_update_in(const fs::path& root, const InstallHost& host) {
  try {
    const fs::path ready_file = root / "ready.json";
    std::error_code ec;
    if (!fs::is_regular_file(ready_file, ec))
      throw DesktopUpdateError("找不到已驗證的更新安裝檔。");
    const Json ready = Json::parse(read_file_text(ready_file), nullptr, false);
    const auto text_field = [&](const char* key) -> std::string {
      if (!ready.is_object() || !ready.contains(key) || !ready[key].is_string())
        throw DesktopUpdateError("更新狀態檔格式無效。");
      return ready[key].get<std::string>();
    };
    const std::string recorded_path = text_field("path");
    const std::string sha256 = text_field("sha256");
    const std::string version = text_field("version");
    if (!ready["size"].is_number_integer()) throw DesktopUpdateError("更新狀態檔格式無效。");
    const long long size = ready["size"].get<long long>();

    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) throw DesktopUpdateError("找不到已驗證的更新安裝檔。");
    const fs::path installer = fs::canonical(fs::absolute(recorded_path), ec);
    if (ec || installer.parent_path() != canonical_root || !fs::is_regular_file(installer, ec))
      throw DesktopUpdateError("找不到已驗證的更新安裝檔。");

    const FileDigest digest = _sha256_file(installer);
    if (size < 0 || digest.size != static_cast<std::uint64_t>(size) || digest.sha256 != sha256)
      throw DesktopUpdateError("安裝前完整性複查失敗。");

    const std::string name = installer.filename().string();
    bool restart = false;
    if (host.platform == "darwin" && ends_with_ci(name, ".dmg")) {
      if (!host.packaged) throw DesktopUpdateError("只有已安裝的正式版 App 能執行原位更新。");
      const fs::path bundle = _current_macos_app_bundle(host.executable);
      host.launch_detached({host.executable.string(), APPLY_MACOS_UPDATE_SWITCH, installer.string(),
                            bundle.string(), std::to_string(host.pid), version, sha256,
                            std::to_string(size)});
      restart = true;
    } else if (host.platform == "win32" && ends_with_ci(name, ".exe")) {
      (void)_verify_windows_authenticode(installer, host);
      host.shell_open(installer);
    } else {
      throw DesktopUpdateError("這個安裝檔不適用於目前作業系統。");
    }
    return InstallerLaunch{true, restart, installer.string(), ""};
  } catch (const std::exception& e) {
    return InstallerLaunch{false, false, "", std::string("無法開啟更新安裝程式：") + e.what()};
  }
}

DesktopUpdateManager::DesktopUpdateManager(Options options)
    : root_(options.root.empty() ? get_user_data_dir() / "updates" : options.root),
      host_(options.host ? std::move(*options.host) : InstallHost::current()),
      manifest_url_(options.manifest_url),
      transport_(options.transport ? options.transport : make_http_client()),
      current_version_(options.current_version.empty() ? APP_VERSION : options.current_version),
      target_(options.target ? *options.target : running_or_dev_target()) {
  if (manifest_url_.empty()) {
    const char* env = std::getenv("TARVOLO_DESKTOP_UPDATE_MANIFEST_URL");
    manifest_url_ = env && *env ? env : UPDATE_MANIFEST_URL();
  }
  _trusted_url(manifest_url_);
}

InstallerLaunch DesktopUpdateManager::install_ready_update() const {
  return install_ready_update_in(root_, host_);
}

// ---- macOS update process --------------------------------------------------

ApplyContext ApplyContext::current() {
  ApplyContext context;
  context.programs = current_system_programs();
  context.updates_dir = get_user_data_dir() / "updates";
  return context;
}

CheckedRun _run_checked(const std::vector<std::string>& argv, const std::string& action,
                        std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.timeout = timeout;
  const ProcessResult r = run_process(argv, options);
  if (!r.started) throw DesktopUpdateError(action + "失敗：" + r.start_error);
  if (r.timed_out)
    throw DesktopUpdateError(action + "失敗：" + argv.front() + " 逾時（" +
                             std::to_string(timeout.count() / 1000) + " 秒）");
  if (r.exit_code != 0) {
    std::string detail = first_chars(trim(utf8_replacing(r.err.empty() ? r.out : r.err)), 500);
    if (detail.empty()) detail = "exit " + std::to_string(r.exit_code);
    throw DesktopUpdateError(action + "失敗：" + detail);
  }
  return {r.out, r.err};
}

void _verify_macos_app(const fs::path& bundle, const std::string& expected_version,
                       const SystemPrograms& programs) {
  std::error_code ec;
  if (!fs::is_directory(bundle, ec) || !ends_with_ci(bundle.filename().string(), ".app"))
    throw DesktopUpdateError("更新映像缺少 Tarvolo App。");
  PlistPtr info;
  try {
    info = parse_plist(read_file_text(bundle / "Contents" / "Info.plist"));
  } catch (const DesktopUpdateError&) {
  }
  if (!info || plist_get_node_type(info.get()) != PLIST_DICT)
    throw DesktopUpdateError("更新 App 的 Info.plist 無法讀取。");
  if (plist_text(info.get(), "CFBundleIdentifier") != std::optional<std::string>(BUNDLE_ID))
    throw DesktopUpdateError("更新 App 的 Bundle ID 不符。");
  if (plist_text(info.get(), "CFBundleShortVersionString") !=
      std::optional<std::string>(expected_version))
    throw DesktopUpdateError("更新 App 版本與 manifest 不符。");

  const std::string path = bundle.string();
  (void)_run_checked(
      {programs.codesign.string(), "--verify", "--deep", "--strict", "--verbose=2", path},
      "macOS 程式簽章驗證");
  const CheckedRun details =
      _run_checked({programs.codesign.string(), "-dv", "--verbose=4", path}, "macOS 簽署者檢查");
  const std::string text = utf8_replacing(details.err.empty() ? details.out : details.err);
  if (codesign_field(text, "Identifier") != std::optional<std::string>(BUNDLE_ID))
    throw DesktopUpdateError("更新 App 的簽章識別碼不符。");
  if (codesign_field(text, "TeamIdentifier") != std::optional<std::string>(TRUSTED_MACOS_TEAM_ID))
    throw DesktopUpdateError("更新 App 不是由 Tarvolo 發行者簽署。");
  (void)_run_checked(
      {programs.spctl.string(), "--assess", "--type", "execute", "--verbose=2", path},
      "Gatekeeper 驗證");
}

void _wait_for_process_exit(long long pid, std::chrono::milliseconds timeout,
                            std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // ESRCH: gone. EPERM: someone else's process, still there.
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return;
    if (std::chrono::steady_clock::now() >= deadline)
      throw DesktopUpdateError("Tarvolo 未能在更新前關閉，請重新開啟後再試。");
    std::this_thread::sleep_for(poll);
  }
}

std::string macos_update_alert_script(const std::string& message) {
  return "display alert \"Tarvolo 更新未完成\" message \"" +
         first_chars(escape_applescript(message), 800) +
         "\" as critical buttons {\"好\"} default button \"好\"";
}

void _show_macos_update_error(const std::string& message, const SystemPrograms& programs) {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  (void)run_process({programs.osascript.string(), "-e", macos_update_alert_script(message)},
                    options);
}

int apply_macos_update(const std::string& dmg, const std::string& target, long long parent_pid,
                       const std::string& version, const std::string& sha256, long long size,
                       const ApplyContext& context) {
  const SystemPrograms& programs = context.programs;
  std::error_code ec;
  fs::create_directories(context.updates_dir, ec);
  const fs::path log = context.updates_dir / "install.log";
  std::vector<std::string> mount_points;
  std::optional<fs::path> staging;
  int status = 0;
  try {
    const fs::path dmg_path = fs::weakly_canonical(fs::absolute(dmg));
    const fs::path target_path = fs::weakly_canonical(fs::absolute(target));
    if (target_path.filename() != "Tarvolo.app")
      throw DesktopUpdateError("安裝目標不是 Tarvolo.app。");

    FileDigest digest;
    try {
      digest = _sha256_file(dmg_path);
    } catch (const DesktopUpdateError&) {
      throw DesktopUpdateError("更新執行前的 DMG 完整性檢查失敗。");
    }
    if (size < 0 || digest.size != static_cast<std::uint64_t>(size) || digest.sha256 != sha256)
      throw DesktopUpdateError("更新執行前的 DMG 完整性檢查失敗。");

    _wait_for_process_exit(parent_pid, context.wait_timeout, context.wait_poll);

    const CheckedRun attach = _run_checked({programs.hdiutil.string(), "attach", "-nobrowse",
                                            "-readonly", "-plist", dmg_path.string()},
                                           "掛載更新映像", std::chrono::seconds(90));
    const PlistPtr info = parse_plist(attach.out);
    if (!info || plist_get_node_type(info.get()) != PLIST_DICT)
      throw DesktopUpdateError("DMG 掛載資訊格式無效。");
    plist_t entities = plist_dict_get_item(info.get(), "system-entities");
    if (entities && plist_get_node_type(entities) == PLIST_ARRAY) {
      for (uint32_t i = 0; i < plist_array_get_size(entities); ++i) {
        if (auto mp = plist_text(plist_array_get_item(entities, i), "mount-point"))
          mount_points.push_back(*mp);
      }
    }
    std::optional<fs::path> source;
    for (const auto& mp : mount_points) {
      if (fs::is_directory(fs::path(mp) / "Tarvolo.app", ec)) {
        source = fs::path(mp) / "Tarvolo.app";
        break;
      }
    }
    if (!source) throw DesktopUpdateError("DMG 內找不到 Tarvolo.app。");
    _verify_macos_app(*source, version, programs);

    const fs::path parent = target_path.parent_path();
    staging = parent / (".Tarvolo.update-" + random_hex32() + ".app");
    const fs::path previous = parent / (".Tarvolo.previous-" + random_hex32() + ".app");
    if (exists_no_follow(*staging)) fs::remove_all(*staging);
    (void)_run_checked({programs.ditto.string(), source->string(), staging->string()},
                       "複製新版 App", std::chrono::seconds(180));
    _verify_macos_app(*staging, version, programs);

    if (exists_no_follow(target_path)) fs::rename(target_path, previous);
    try {
      fs::rename(*staging, target_path);
      _verify_macos_app(target_path, version, programs);
    } catch (...) {
      remove_tree_quietly(target_path);
      if (exists_no_follow(previous)) fs::rename(previous, target_path, ec);
      throw;
    }
    if (exists_no_follow(previous)) fs::remove_all(previous);
    (void)_run_checked({programs.open.string(), target_path.string()}, "重新啟動 Tarvolo");
    write_file_atomic(log, "success version=" + version + "\n");
    std::printf("  ✅ Tarvolo 已更新為 %s\n", version.c_str());
  } catch (const std::exception& e) {
    std::string message = e.what();
    if (message.empty())
      message = dynamic_cast<const DesktopUpdateError*>(&e) ? "DesktopUpdateError" : "Error";
    try {
      write_file_atomic(log, "failed: " + message + "\n");
    } catch (const std::exception&) {
    }
    std::printf("  ❌ Tarvolo 更新未完成：%s\n", message.c_str());
    std::fflush(stdout);
    _show_macos_update_error(message, programs);
    status = 1;
  }
  if (staging && exists_no_follow(*staging)) remove_tree_quietly(*staging);
  for (auto it = mount_points.rbegin(); it != mount_points.rend(); ++it) {
    ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    (void)run_process({programs.hdiutil.string(), "detach", *it}, options);
  }
  return status;
}

}  // namespace tarvolo
