// The application: local API on a free loopback port, shown in a native window.

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/app.h"
#include "common/desktop_runtime.h"
#include "common/dev_settings.h"
#include "common/worker.h"
#include "data/data_update.h"
#include "data/desktop_updater.h"
#include "shell/main_window.h"
#include "shell/platform_location_capture.h"
#include "shell/startup.h"

namespace tarvolo {

#ifndef TARVOLO_HAVE_GTK_WINDOW
std::unique_ptr<MainWindow> create_platform_window() { return nullptr; }
#endif

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Blocks until Ctrl-C (or a termination request). The signals are blocked
// from before the first thread starts, so one that arrives early waits here
// instead of ending the process half-way.
void wait_for_interrupt() {
  const sigset_t set = stop_signals();
  int sig = 0;
  sigwait(&set, &sig);
}

void browser_fallback(const std::string& url) {
  std::printf("🌐 %s\n", url.c_str());
  if (!open_in_browser(url))
    std::printf("  ⚠️  無法自動開啟瀏覽器，請手動開啟上方網址。\n");
  std::fflush(stdout);
  wait_for_interrupt();
}

void stop_server(const std::shared_ptr<api::ApiApp>& server) {
  try {
    server->stop();
  } catch (const std::exception& e) {
    std::printf("⚠️  關閉本機服務時發生錯誤: %s\n", e.what());
  }
}

// After the window closes: the phone goes back to its own position, then the server stops.
void clean_up(StartupRecord& record) {
  auto server = record.close();
  if (!server) return;
  try {
    server->simulator().disconnect_device();
  } catch (const std::exception& e) {
    std::printf("⚠️  關閉裝置連線時發生錯誤: %s\n", e.what());
  }
  stop_server(server);
}

// Stops the server however run() is left, before its thread is joined.
class ServerCloser {
 public:
  explicit ServerCloser(std::shared_ptr<StartupRecord> record) : record_(std::move(record)) {}
  ~ServerCloser() {
    if (auto server = record_->close()) stop_server(server);
  }
  ServerCloser(const ServerCloser&) = delete;
  ServerCloser& operator=(const ServerCloser&) = delete;

 private:
  std::shared_ptr<StartupRecord> record_;
};

int run(const std::vector<std::string>& argv) {
  const ParsedEntry entry = parse_entry_arguments(argv);
  if (entry.mode == EntryMode::bad_apply_arguments) return 2;
  if (entry.mode == EntryMode::apply_update) {
    const UpdateApplierArgs& a = entry.apply;
    return apply_macos_update(a.disk_image, a.target_bundle, a.parent_pid, a.version, a.sha256,
                              a.size);
  }

  if (running_from_macos_disk_image()) {
    show_macos_install_required();
    return 0;
  }

  ensure_user_directories();
  // An untrusted TARVOLO_DATA_MANIFEST_URL stops the start-up here.
  const auto data_sync = default_data_update_manager().sync(STARTUP_SYNC_TIMEOUT);
  if (data_sync.value("success", false) != true) {
    const auto error = data_sync.find("error");
    std::printf("⚠️  %s\n", error != data_sync.end() && error->is_string()
                                    ? error->get<std::string>().c_str()
                                    : "共用資料更新失敗");
  }

  const int port = find_free_port();
  const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  auto record = std::make_shared<StartupRecord>();
  // Threads started from here on inherit the blocked stop signals; only the
  // main thread ever takes them.
  const sigset_t stops = stop_signals();
  sigset_t before_mask;
  pthread_sigmask(SIG_BLOCK, &stops, &before_mask);
  WorkerGroup threads;
  const ServerCloser closer(record);  // destroyed before `threads` joins
  threads.start("api-server", [port, record] {
    run_server_thread(port, record, [] {
      return api::ApiApp::load({}, {}, make_platform_location_capture(dev_run_settings()));
    });
  });
  wait_until_ready(port, *record);

  // Signals aimed at the process must not land on the GTK thread mid-call.
  std::unique_ptr<MainWindow> window = create_platform_window();
  if (!window) {
    std::printf(
        "ℹ️  找不到視窗元件（WebKitGTK 或顯示器），改用預設瀏覽器開啟 "
        "Tarvolo。\n");
    browser_fallback(base_url);
    return 0;
  }
  // The window's thread takes Ctrl-C as it did before the server started.
  pthread_sigmask(SIG_SETMASK, &before_mask, nullptr);
  try {
    window->run({std::string(APP_NAME) + " v" + APP_VERSION, base_url, WINDOW_WIDTH, WINDOW_HEIGHT,
                 WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT});
  } catch (const std::exception& e) {
    std::printf("⚠️  視窗建立失敗 (%s)，改用瀏覽器\n", e.what());
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    browser_fallback(base_url);
    return 0;
  }
  clean_up(*record);
  return 0;
}

}  // namespace
}  // namespace tarvolo

int main(int argc, char** argv) {
  // Relative resource paths resolve against the resource directory.
  std::error_code ec;
  std::filesystem::current_path(tarvolo::get_resource_dir(), ec);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int status = 1;
  try {
    status = tarvolo::run(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  std::fflush(stdout);
  return status;
}
