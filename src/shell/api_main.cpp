// Development start of the local API: no window, one port, Ctrl-C to stop.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "api/app.h"
#include "common/event.h"
#include "shell/desktop_runtime.h"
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
    std::shared_ptr<api::ApiApp> app = api::ApiApp::load();
    if (!app->bind(port)) {
      std::fprintf(stderr, "❌ 無法使用 127.0.0.1:%d\n", port);
      return 1;
    }
    Worker::start("api-signals", [app, stop_signals] {
      int sig = 0;
      sigwait(&stop_signals, &sig);
      app->stop();
    });
    std::printf("🚀 Tarvolo API（開發模式）：http://127.0.0.1:%d\n", port);
    const bool served = app->serve();
    std::fflush(stdout);
    ::_exit(served ? 0 : 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
