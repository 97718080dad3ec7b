#pragma once
// The process entry's steps, split out so each can be tested.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvolo::api {
class ApiApp;
}

namespace tarvolo {

inline constexpr int WINDOW_WIDTH = 1280;
inline constexpr int WINDOW_HEIGHT = 820;
inline constexpr int WINDOW_MIN_WIDTH = 900;
inline constexpr int WINDOW_MIN_HEIGHT = 600;
inline constexpr int PORT_RANGE_START = 8080;
inline constexpr int PORT_RANGE_SIZE = 100;
inline constexpr int READINESS_ATTEMPTS = 300;

class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The six values of the update applier's command line.
struct UpdateApplierArgs {
  std::string disk_image, target_bundle;
  long long parent_pid = 0;
  std::string version, sha256;
  long long size = 0;
};

enum class EntryMode { normal, apply_update, bad_apply_arguments };
struct ParsedEntry {
  EntryMode mode = EntryMode::normal;
  UpdateApplierArgs apply;
};
// Exactly eight entries with "--apply-macos-update" second select the applier.
[[nodiscard]] ParsedEntry parse_entry_arguments(const std::vector<std::string>& argv);
// A decimal integer as a command line gives it: blanks around, optional sign.
[[nodiscard]] std::optional<long long> parse_decimal_integer(const std::string& text);

[[nodiscard]] bool running_from_macos_disk_image(
    std::optional<std::string> executable = std::nullopt);
[[nodiscard]] bool running_from_macos_disk_image_for(const std::string& platform, bool packaged,
                                                     const std::string& executable);
[[nodiscard]] std::string macos_install_alert_script();
void show_macos_install_required();

// First port of the hundred from `start` that binds on 127.0.0.1; throws StartupError.
[[nodiscard]] int find_free_port(int start = PORT_RANGE_START);

// Written by the server thread, read by the entry.
class StartupRecord {
 public:
  void set_error(std::string error);
  [[nodiscard]] std::optional<std::string> error() const;
  // False once close() was called: the server is then not to be started.
  [[nodiscard]] bool set_server(std::shared_ptr<api::ApiApp> server);
  [[nodiscard]] std::shared_ptr<api::ApiApp> server() const;
  // No server is taken from here on. Returns the one taken, on the first
  // call only: it is stopped once.
  std::shared_ptr<api::ApiApp> close();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::shared_ptr<api::ApiApp> server_;
  bool closed_ = false;
};

// The server thread's routine: loads the API, binds, serves until shut down.
// Failures land in the record as "{kind}: {text}".
void run_server_thread(int port, std::shared_ptr<StartupRecord> record,
                       std::function<std::unique_ptr<api::ApiApp>()> load);

struct ReadinessOptions {
  int attempts = READINESS_ATTEMPTS;
  std::chrono::milliseconds request_timeout{1000};
  std::chrono::milliseconds pause{100};
};
// Polls /healthz; throws StartupError with the user-facing message on failure.
void wait_until_ready(int port, const StartupRecord& record, const ReadinessOptions& options = {});

// Opens the address in the system's default browser; false when nothing could.
bool open_in_browser(const std::string& url);

}  // namespace tarvolo
