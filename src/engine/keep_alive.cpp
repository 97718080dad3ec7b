/*
 * Rewrites the held position on a worker of its own. start stops any earlier worker before
 * launching a new one, unless close has already run. stop sets the event and waits a bounded time
 * for the worker to end. close sets the closed flag, so later starts return early. While active,
 * run writes once per interval and resets its failure count after each write that lands.
 */
#include "engine/keep_alive.h"

#include <string>

#include "common/console.h"

namespace tarvolo {

KeepAlive::KeepAlive(KeepAliveHooks hooks, KeepAliveTiming timing)
    : hooks_(std::move(hooks)), timing_(timing) {}

KeepAlive::~KeepAlive() { close(); }

void KeepAlive::start() {
  (void)stop();
  if (closed_) return;
  stop_event_.clear();
  worker_ = workers_.start("gps-keepalive", [this](std::stop_token stop) { run(stop); });
}

bool KeepAlive::stop() {
  const Worker worker = worker_.load();
  if (!worker.is_alive()) return true;
  stop_event_.set();
  // A write in flight may finish; the worker never stops itself this way.
  const bool ended = worker.join(timing_.stop_wait);
  worker_ = Worker();
  return ended;
}

void KeepAlive::close() {
  closed_ = true;
  stop_event_.set();
  workers_.stop_and_join();
}

void KeepAlive::run(const std::stop_token& stop) {
  int failures = 0;
  while (!stop_event_.wait(timing_.interval, stop)) {
    if (!hooks_.active()) continue;
    if (hooks_.write()) {
      failures = 0;
      continue;
    }
    ++failures;
    if (failures <= LOGGED_FAILURES)
      console_line("🔄 GPS keepalive: 重設失敗 (" + std::to_string(failures) + "/3)");
    // Failures 1 to 3 in a row are printed and 4 to 9 are silent; the tenth ends the worker until
    // a later start.
    if (failures >= MAX_FAILURES) {
      console_line("❌ GPS keepalive: 連續失敗太多次，停止");
      return;
    }
  }
}

}  // namespace tarvolo
