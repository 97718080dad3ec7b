#pragma once
// Runtime data for tests: small valid files of all five kinds, a signing key,
// signed sets made with the publisher's own code, and an HTTPS server that
// serves them.

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "data/data_publish.h"
#include "data/data_update.h"
#include "fakes/https_server.h"
#include "test_support.h"

namespace tarvolo::test {

using Json = nlohmann::ordered_json;

inline Json sample_airport(const std::string& code, double lat = 25.08, double lng = 121.23) {
  return {{"code", code},
          {"name", code + " International"},
          {"city", "Taoyuan"},
          {"country", "Taiwan"},
          {"countryCode", "TW"},
          {"continent", "AS"},
          {"type", "large_airport"},
          {"scheduled", true},
          {"timeZone", "Asia/Taipei"},
          {"lat", lat},
          {"lng", lng}};
}

inline Json sample_airports(std::size_t count = 3) {
  Json airports = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    std::string code = "AAA";
    code[0] = static_cast<char>('A' + i / 676 % 26);
    code[1] = static_cast<char>('A' + i / 26 % 26);
    code[2] = static_cast<char>('A' + i % 26);
    airports.push_back(
        sample_airport(code, 10 + static_cast<double>(i % 70), 100 + static_cast<double>(i % 70)));
  }
  return {{"schemaVersion", 1},
          {"dataVersion", "2026.09.01"},
          {"generatedAt", "2026-09-01T00:00:00Z"},
          {"source",
           {{"name", "OurAirports"},
            {"url", "https://ourairports.com/data/"},
            {"license", "Public Domain"}}},
          {"timeZoneSource",
           {{"name", "IANA"},
            {"url", "https://www.iana.org/time-zones"},
            {"license", "Public Domain"},
            {"version", "2025b"}}},
          {"excludedCountryCodes", {"CN", "RU"}},
          {"airportCount", airports.size()},
          {"airports", airports}};
}

inline Json sample_poi_tags() {
  return Json::parse(R"({"schemaVersion": 2,
    "postcard": {"label": "明信片景點", "tags": {"temple": "寺廟"}, "icons": {"temple": "🛕"}},
    "decor": {"label": "日常街角", "tags": {"cafe": "咖啡廳"}, "icons": {"cafe": "☕"}}})");
}

inline Json sample_city(const std::string& category, double lat) {
  Json spots = Json::array();
  for (int i = 0; i < 8; ++i)
    spots.push_back({lat + i * 0.001, 121.5, "點 " + std::to_string(i + 1)});
  return {{"category", category},
          {"countryCode", "TW"},
          {"timeZone", "Asia/Taipei"},
          {"hotspots", spots}};
}

inline Json sample_city_walk_areas() {
  return {{"taipei", sample_city("city", 25.03)},
          {"tainan", sample_city("heritage", 22.99)},
          {"hualien", sample_city("nature", 23.97)}};
}

// The five files of one version, as bytes.
inline std::map<std::string, std::string> sample_files(const std::string& marker = "") {
  return {{"dice_cities.json", Json{{"cities", Json::array()}, {"marker", marker}}.dump()},
          {"theme_parks.json", Json{{"parks", Json::array()}}.dump()},
          {"airports.json", sample_airports().dump()},
          {"poi_tags.json", sample_poi_tags().dump()},
          {"city_walk_areas.json", sample_city_walk_areas().dump()}};
}

struct SigningKey {
  std::filesystem::path private_pem, public_pem;
  std::string public_text, private_text;
};

inline const SigningKey& signing_key() {
  static TempDir dir;
  static const SigningKey key = [] {
    SigningKey k{dir.path() / "private.pem", dir.path() / "public.pem", "", ""};
    make_ec_key_pair(k.private_pem, k.public_pem);
    k.public_text = read_text(k.public_pem);
    k.private_text = read_text(k.private_pem);
    return k;
  }();
  return key;
}

// Serves /runtime-data/manifest.json and /runtime-data/<version>/<name>.
class DataServer {
 public:
  DataServer() {
    https_.server().Get(
        R"(/runtime-data/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mutex_);
          ++requests_[req.matches[1]];
          auto it = content_.find(req.matches[1]);
          if (it == content_.end()) {
            res.status = 404;
            return;
          }
          if (auto hook = hooks_.find(req.matches[1]); hook != hooks_.end() && hook->second) {
            hook->second(req, res);
            return;
          }
          res.set_content(it->second, "application/json");
        });
    https_.start();
  }

  [[nodiscard]] std::string manifest_url() const {
    return https_.url("/runtime-data/manifest.json");
  }
  [[nodiscard]] std::string base_url(const std::string& version) const {
    return https_.url("/runtime-data/" + version);
  }
  HttpsServer& https() { return https_; }

  // Publishes a version with the publisher's code and makes it the manifest served.
  Json publish(const std::string& version,
               std::map<std::string, std::string> files = sample_files()) {
    TempDir folder;
    for (const auto& [name, bytes] : files) write_text(folder.path() / name, bytes);
    Json manifest =
        publish_runtime_data(folder.path(), version, base_url(version), signing_key().private_text,
                             "2026-09-01T00:00:00+00:00", {"127.0.0.1", "localhost"});
    std::lock_guard lock(mutex_);
    for (const auto& [name, bytes] : files) content_[version + "/" + name] = bytes;
    content_["manifest.json"] = manifest.dump();
    return manifest;
  }

  void set(const std::string& path, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    content_[path] = bytes;
  }
  void hook(const std::string& path, httplib::Server::Handler handler) {
    std::lock_guard lock(mutex_);
    hooks_[path] = std::move(handler);
  }
  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requests_[path];
  }
  int file_requests() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [path, count] : requests_)
      if (path != "manifest.json") n += count;
    return n;
  }

 private:
  HttpsServer https_;
  std::mutex mutex_;
  std::map<std::string, std::string> content_;
  std::map<std::string, httplib::Server::Handler> hooks_;
  std::map<std::string, int> requests_;
};

}  // namespace tarvolo::test
