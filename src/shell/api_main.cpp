// Development start of the local API: no window, one port, Ctrl-C to stop.

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "api/app.h"
#include "common/desktop_runtime.h"
#include "common/dev_settings.h"
#include "common/worker.h"
#include "shell/platform_location_capture.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
  using namespace tarvolo;
  std::error_code ec;
  std::filesystem::current_path(get_resource_dir(), ec);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  int port = 8080;
  if (argc > 1) {
    auto parsed = parse_decimal_integer(argv[1]);
    if (!parsed || *parsed < 1 || *parsed > 65535) {
      std::fprintf(stderr, "usage: %s [port]\n", argv[0]);
      return 2;
    }
    port = static_cast<int>(*parsed);
  }

  // Handle stop requests on one thread of our own instead of in a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    ensure_user_directories();
    std::shared_ptr<api::ApiApp> app =
        api::ApiApp::load({}, {}, make_platform_location_capture(dev_run_settings()));
    if (!app->bind(port)) {
      std::fprintf(stderr, "❌ 無法使用 127.0.0.1:%d\n", port);
      return 1;
    }
    WorkerGroup threads;
    threads.start("api-signals", [app, stop_signals](std::stop_token stop) {
      // Short waits, so the thread also ends when the server stops on its own.
      const timespec tick{0, 200'000'000};
      while (!stop.stop_requested())
        if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) return app->stop();
    });
    std::printf("🚀 Tarvolo API（開發模式）：http://127.0.0.1:%d\n", port);
    const bool served = app->serve();
    threads.stop_and_join();
    std::fflush(stdout);
    return served ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
