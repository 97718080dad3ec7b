#pragma once
// Saved walking routes: one JSON array in routes.json of the user data
// directory, read afresh for every request and rewritten whole on every change.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarvolo {

// The message is shown to the user as it is.
class RouteStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RouteStore {
 public:
  using Json = nlohmann::ordered_json;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr std::size_t MAX_ROUTE_NAME_CHARS = 80;
  static constexpr const char* FILE_NAME = "routes.json";

  // `folder` is asked on every operation, so a changed data directory is followed.
  explicit RouteStore(std::function<std::filesystem::path()> folder, Clock clock = {});

  [[nodiscard]] std::filesystem::path path() const;

  // The whole array; a missing file is an empty one. Throws RouteStoreError for
  // a file that cannot be read or parsed, or that is not an array of objects.
  [[nodiscard]] Json load() const;

  struct Saved {
    Json id;
    Json routes;
  };
  // Replaces the first route with this id in place, or appends one; a falsy id
  // (null, "", 0, false, empty array or object) gets a new "r_{milliseconds}".
  // `points` are {lat, lng} objects already checked by the caller.
  Saved save_route(const Json& id, const std::string& name, Json points, double speed, bool loop);

  [[nodiscard]] std::optional<Json> find(const std::string& rid) const;
  // Removes every route with this id; nullopt (and no write) when none had it.
  std::optional<Json> remove(const std::string& rid);

 private:
  void write(const Json& routes) const;

  std::function<std::filesystem::path()> folder_;
  Clock clock_;
  // Every change is load, change, save: two at once would lose one of them.
  std::mutex change_mutex_;
};

// The store of the user data directory.
[[nodiscard]] RouteStore& default_route_store();

}  // namespace tarvolo
