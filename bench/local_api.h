#pragma once
// What the benchmarks of the local API share: the application serving on a
// free loopback port with a client that carries its session cookie, a
// stopwatch, and the figures of many timings.

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/app.h"
#include "api/local_guard.h"

namespace tarvolo::bench {

// Milliseconds that `work()` takes.
template <class F>
double elapsed_ms(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

struct Figures {
  double median, p99, max;
};

// Median, 99th percentile and slowest of a non-empty set of timings.
inline Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

// ApiApp::load() serving until the object goes; the environment it reads is set before.
class LocalApi {
 public:
  LocalApi() : app_(api::ApiApp::load()) {
    port_ = app_->server().bind_to_any_port("127.0.0.1");
    const int port = port_;
    serving_ = std::thread([this] { app_->serve(); });
    while (!app_->server().is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    headers_ = {{"Cookie", std::string(api::LOCAL_API_COOKIE) + "=" + app_->token()}};
  }
  ~LocalApi() {
    app_->stop();
    serving_.join();
  }
  LocalApi(const LocalApi&) = delete;
  LocalApi& operator=(const LocalApi&) = delete;

  httplib::Result get(const std::string& path) { return client_->Get(path, headers_); }
  // A GET and how many milliseconds it took.
  struct Timed {
    double ms;
    httplib::Result result;
  };
  Timed timed_get(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    httplib::Result result = get(path);
    return {
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
        std::move(result)};
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& token() const { return app_->token(); }

 private:
  std::unique_ptr<api::ApiApp> app_;
  int port_ = 0;
  std::thread serving_;
  std::unique_ptr<httplib::Client> client_;
  httplib::Headers headers_;
};

}  // namespace tarvolo::bench
