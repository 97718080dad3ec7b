#pragma once
// The application's own updates: install of a verified download and the macOS
// update process that swaps the application bundle.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "data/system_programs.h"

namespace tarvolo {

inline constexpr std::uint64_t MAX_INSTALLER_BYTES = 536870912;
inline constexpr std::size_t HASH_CHUNK_BYTES = 1048576;
inline constexpr std::size_t MANIFEST_BODY_LIMIT = 131072;
inline constexpr int MACOS_UPDATE_WAIT_SECONDS = 90;
inline constexpr int WINDOWS_SIGNATURE_TIMEOUT_SECONDS = 30;
inline constexpr const char* APPLY_MACOS_UPDATE_SWITCH = "--apply-macos-update";

// Deployment settings.
extern const char* const TRUSTED_MACOS_TEAM_ID;
// Case-folded common names of the Windows code-signing certificate.
[[nodiscard]] const std::vector<std::string>& TRUSTED_WINDOWS_PUBLISHER_COMMON_NAMES();

class DesktopUpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FileDigest {
  std::string sha256;  // lower-case hex
  std::uint64_t size = 0;
};
// Reads in 1 MiB chunks; throws DesktopUpdateError past `max_bytes` or
// when the file cannot be read.
[[nodiscard]] FileDigest _sha256_file(const std::filesystem::path& path,
                                      std::uint64_t max_bytes = MAX_INSTALLER_BYTES);

// What installing touches of the running system; tests replace each piece.
struct InstallHost {
  std::string platform;              // platform key: "darwin", "win32", ...
  bool packaged = false;             // installed application, not the build tree
  std::filesystem::path executable;  // the running program
  long long pid = 0;
  SystemPrograms programs;
  std::optional<std::string> system_root;  // Windows folder
  // Hands an installer to the Windows shell's open action; throws DesktopUpdateError.
  std::function<void(const std::filesystem::path&)> shell_open;
  // Starts the macOS update process detached; throws DesktopUpdateError.
  std::function<void(const std::vector<std::string>&)> launch_detached;

  [[nodiscard]] static InstallHost current();
};

struct AuthenticodeSignature {
  std::string status, subject, thumbprint;
};
[[nodiscard]] AuthenticodeSignature _verify_windows_authenticode(
    const std::filesystem::path& installer, const InstallHost& host);
// The script run by PowerShell; reads the installer path as $args[0].
[[nodiscard]] std::string authenticode_script();

// What starting the recorded installer did. When it did not start, `error`
// is the user-facing reason.
struct [[nodiscard]] InstallerLaunch {
  bool launched = false;
  bool restart_scheduled = false;  // macOS: the update process waits for this process to end
  std::string installer_path;      // canonical
  std::string error;
  bool operator==(const InstallerLaunch&) const = default;
};

// `install_ready_update` on a given updates folder: re-hashes the recorded
// installer and starts it; never throws for the failures it reports.
InstallerLaunch install_ready_update_in(const std::filesystem::path& root, const InstallHost& host);

// The running bundle: the first folder named *.app from the executable up.
[[nodiscard]] std::filesystem::path _current_macos_app_bundle(
    const std::filesystem::path& executable);

struct ApplyContext {
  SystemPrograms programs;
  std::filesystem::path updates_dir;
  std::chrono::milliseconds wait_timeout{MACOS_UPDATE_WAIT_SECONDS * 1000};
  std::chrono::milliseconds wait_poll{250};

  [[nodiscard]] static ApplyContext current();
};

struct CheckedRun {
  std::string out, err;
};
// Runs a program without a shell; throws "{action}失敗：{reason}".
CheckedRun _run_checked(const std::vector<std::string>& argv, const std::string& action,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

void _verify_macos_app(const std::filesystem::path& bundle, const std::string& expected_version,
                       const SystemPrograms& programs);
// Waits until no process has this id; throws the closing message after the time-out.
void _wait_for_process_exit(long long pid, std::chrono::milliseconds timeout,
                            std::chrono::milliseconds poll);
void _show_macos_update_error(const std::string& message, const SystemPrograms& programs);
[[nodiscard]] std::string macos_update_alert_script(const std::string& message);

// The update service's default manifest address.
[[nodiscard]] std::string UPDATE_MANIFEST_URL();
// Throws DesktopUpdateError unless the URL is https on a trusted host with no
// user name, password or fragment.
void _trusted_url(const std::string& url);

struct DesktopTarget {
  std::string os, architecture;
};
// ("macos" | "windows" | "unsupported", normalised machine name).
[[nodiscard]] DesktopTarget desktop_target();
[[nodiscard]] std::string _desktop_architecture(const std::string& machine);
// -1, 0 or 1; throws "版本號格式無效。" for texts outside the version pattern.
[[nodiscard]] int compare_versions(const std::string& left, const std::string& right);

// What checking the manifest found. When `ok` is false, `error` is the
// user-facing reason and only `current_version` is meaningful.
struct [[nodiscard]] UpdateCheck {
  bool ok = false;
  std::string error;
  bool has_update = false;  // a published release newer than the running one
  std::string current_version;
  bool supported = false;              // the manifest has a release for this computer
  std::string platform, architecture;  // the running target
  // The validated release record, in manifest field order; empty when unsupported.
  nlohmann::ordered_json release;
  bool operator==(const UpdateCheck&) const = default;
};

// What a download did. A failed check is kept in `check` with nothing
// downloaded; a failed download leaves `check` as it was and sets `error`.
struct [[nodiscard]] UpdateDownload {
  UpdateCheck check;
  bool downloaded = false;
  std::string installer_path;  // absolute, when downloaded
  std::string error;           // user-facing, when the download failed
  [[nodiscard]] bool ok() const { return check.ok && error.empty(); }
  bool operator==(const UpdateDownload&) const = default;
};

class DesktopUpdateManager {
 public:
  struct Options {
    std::filesystem::path root;  // empty: `updates` in the user data directory
    std::optional<InstallHost> host;
    std::string manifest_url;               // empty: the environment's, else the default
    std::shared_ptr<HttpClient> transport;  // null: the platform client
    std::string current_version;            // empty: APP_VERSION
    std::optional<DesktopTarget> target;    // the running system when absent
  };
  // Throws DesktopUpdateError for an untrusted manifest URL.
  explicit DesktopUpdateManager(Options options = {});

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // Never throws for the failures it reports.
  UpdateCheck check_update(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(6000)) const;
  // Streams the installer into updates/, verifies it and records ready.json;
  // never throws for the failures it reports.
  UpdateDownload download_update(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  // Re-verifies the recorded installer and starts it.
  InstallerLaunch install_ready_update() const;

 private:
  [[nodiscard]] HttpRequest request(const std::string& url,
                                    std::chrono::milliseconds timeout) const;
  std::filesystem::path root_;
  InstallHost host_;
  std::string manifest_url_;
  std::shared_ptr<HttpClient> transport_;
  std::string current_version_;
  DesktopTarget target_;
  std::mutex mutex_;
};

// The body of the macOS update process; 0 on success, 1 on failure.
[[nodiscard]] int apply_macos_update(const std::string& dmg, const std::string& target,
                                     long long parent_pid, const std::string& version,
                                     const std::string& sha256, long long size,
                                     const ApplyContext& context = ApplyContext::current());

}  // namespace tarvolo
