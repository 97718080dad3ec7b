#pragma once
// A local HTTPS stand-in for the maker's POI service: POST /poi/roll answers
// whatever the test's responder writes and keeps every request body.

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/https_server.h"

namespace tarvolo::test {

class FakePoiService {
 public:
  using Responder =
      std::function<void(const nlohmann::ordered_json& request, httplib::Response& res)>;

  FakePoiService() {
    https_.server().Post("/poi/roll", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = nlohmann::ordered_json::parse(req.body, nullptr, false);
      Responder responder;
      {
        std::lock_guard lock(mutex_);
        bodies_.push_back(req.body);
        responder = responder_;
      }
      responder(body, res);
    });
    // Redirects elsewhere land here.
    https_.server().Post("/elsewhere", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"success":true,"allowed":true,"poi":{"lat":1,"lng":2,"name":"x"}})",
                      "application/json");
    });
    https_.start();
  }

  // The default answer: a valid POI named "{prefix}{n}" for the n-th request.
  static Responder numbered(std::string prefix = "地標") {
    auto counter = std::make_shared<std::atomic<int>>(0);
    return [counter, prefix](const nlohmann::ordered_json&, httplib::Response& res) {
      const int n = ++*counter;
      nlohmann::ordered_json poi = {{"lat", 35.0 + n * 0.001},
                                    {"lng", 139.0},
                                    {"name", prefix + std::to_string(n)},
                                    {"city", "東京"},
                                    {"tag", "landmark"},
                                    {"group", "postcard"},
                                    {"tz", 9}};
      res.set_content(
          nlohmann::ordered_json({{"success", true}, {"allowed", true}, {"poi", poi}}).dump(),
          "application/json");
    };
  }

  void respond(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  [[nodiscard]] std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  [[nodiscard]] std::string url(const std::string& path = "/poi/roll",
                                const std::string& host = "127.0.0.1") const {
    return https_.url(path, host);
  }
  [[nodiscard]] HttpsServer& https() { return https_; }

 private:
  HttpsServer https_;
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
  Responder responder_ = numbered();
};

}  // namespace tarvolo::test
