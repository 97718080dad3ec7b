#pragma once
// Finding, obtaining and running Android's `adb`. Every Android operation of the
// program goes through `run_adb`.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvolo {

// Google's pages named in user-facing hints.
inline constexpr const char* PLATFORM_TOOLS_RELEASE_PAGE =
    "https://developer.android.com/tools/releases/platform-tools";
inline constexpr const char* ANDROID_USB_DRIVER_PAGE =
    "https://developer.android.com/studio/run/win-usb";

// Base of every failure to run adb.
class AdbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No adb on this machine, not even after the automatic download. The message is
// the four-line install hint.
class AdbNotFoundError : public AdbError {
 public:
  AdbNotFoundError();
};

// adb did not finish in time; the child has been killed.
class AdbTimeoutError : public AdbError {
 public:
  using AdbError::AdbError;
};

// The four-line install hint carried by AdbNotFoundError.
[[nodiscard]] std::string adb_missing_message();

struct AdbRunResult {
  int exit_code = -1;
  std::string out;  // standard output, whole
  std::string err;  // standard error, whole
};

// Finds adb without downloading; the hit is cached for the process.
[[nodiscard]] std::optional<std::filesystem::path> _find_adb();

// Finds adb, downloading Platform Tools when none is found; throws AdbNotFoundError.
[[nodiscard]] std::filesystem::path _ensure_adb();

// Runs adb with `args` (each one argument, no shell) and waits at most
// `timeout_s`. The exit code is not judged here. Throws AdbNotFoundError,
// AdbTimeoutError or AdbError (could not start).
[[nodiscard]] AdbRunResult run_adb(const std::vector<std::string>& args, double timeout_s = 10.0);

// Where `_find_adb` looks. The order of the search never changes; only the
// places do, so tests can point it at a fake.
struct AdbSearchPlaces {
  std::filesystem::path user_tools_dir;               // user data dir / tools (downloads go here)
  std::filesystem::path resource_tools_dir;           // resource dir / tools (shipped)
  bool search_path = true;                            // look at PATH after the tools folders
  std::vector<std::filesystem::path> install_places;  // full paths of the usual installs
  bool windows = false;                               // adb.exe, no execute-bit check
};

// The places of this machine: real tools folders, PATH and the usual installs.
[[nodiscard]] AdbSearchPlaces default_adb_search_places();
// The usual install places for a platform key ("win32", "darwin", "linux", ...).
// An unset variable counts as empty text.
[[nodiscard]] std::vector<std::filesystem::path> adb_install_places_for(
    const std::string& platform, const std::optional<std::string>& localappdata,
    const std::optional<std::string>& userprofile, const std::filesystem::path& home);

// The places in force (the override, else the defaults).
[[nodiscard]] AdbSearchPlaces adb_search_places();
// Replaces the places for the whole process (nullopt restores the defaults) and
// forgets the cached path.
void set_adb_search_places(std::optional<AdbSearchPlaces> places);
// Forgets the cached adb path.
void reset_cached_adb_path();

// Tests: caps the time-out of every run_adb (nullopt removes the cap), so a
// time-out path can be reached without waiting seconds.
void set_adb_timeout_cap_for_tests(std::optional<double> seconds);
// `timeout_s` under that cap.
[[nodiscard]] double capped_adb_timeout(double timeout_s);

// The executable's file name on this platform.
[[nodiscard]] std::string adb_executable_name(bool windows);

}  // namespace tarvolo
