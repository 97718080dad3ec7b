#pragma once
// A real API server on a loopback port with its own user data directory.

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <thread>

#include "api/app.h"
#include "api/local_guard.h"
#include "test_support.h"

namespace tarvolo::test {

class ApiFixture : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override {
    data_env_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", data_.path().string());
    app_ = api::ApiApp::load(simulator_deps(), settings_deps(), location_capture());
    port_ = app_->server().bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { app_->serve(); });
    while (!app_->server().is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Tests that need fake device layers override this.
  virtual SimulatorDeps simulator_deps() { return {}; }
  virtual api::SettingsDeps settings_deps() { return {}; }
  // This computer's position service; none unless a test gives one.
  virtual std::shared_ptr<LocationCapture> location_capture() { return nullptr; }

  void TearDown() override {
    app_->stop();
    thread_.join();
    app_.reset();
  }

  [[nodiscard]] std::filesystem::path user_dir() const { return data_.path() / "tarvolo"; }
  [[nodiscard]] FavoritesManager& favorites() { return app_->favorites(); }

  httplib::Result request(const std::string& method, const std::string& path,
                          const std::string& body = "") {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(60));
    httplib::Headers headers{{"Cookie", std::string(api::LOCAL_API_COOKIE) + "=" + app_->token()}};
    if (method == "GET") return c.Get(path, headers);
    if (method == "DELETE") return c.Delete(path, headers);
    return c.Post(path, headers, body, "application/json");
  }

  // Status and parsed body; fails the test when the answer is not JSON.
  std::pair<int, Json> call(const std::string& method, const std::string& path,
                            const Json& body = nullptr) {
    auto res = request(method, path, body.is_null() ? "" : body.dump());
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {0, Json()};
    }
    Json parsed = Json::parse(res->body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << method << " " << path << ": " << res->body;
    return {res->status, parsed};
  }

  TempDir data_;
  std::unique_ptr<ScopedEnv> data_env_;
  std::unique_ptr<api::ApiApp> app_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tarvolo::test
