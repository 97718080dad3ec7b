#pragma once
// Favorites, teleport history and movement log: three small JSON files in the
// user data directory, read and rewritten whole on every operation.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/time_format.h"

namespace tarvolo {

class FavoritesManager {
 public:
  using Json = nlohmann::ordered_json;

  static constexpr int MAX_FAVORITES = 50;
  static constexpr int MAX_HISTORY = 200;
  static constexpr int MAX_MOVEMENT_LOG = 500;
  static constexpr int HISTORY_RETENTION_HOURS = 24;

  [[nodiscard]] static Json get_favorites();
  static Json add_favorite(double lat, double lng, const std::string& label = "");
  static Json remove_favorite(long long index);
  [[nodiscard]] static std::string export_favorites();

  [[nodiscard]] static Json get_history();
  static Json add_to_history(double lat, double lng, const std::string& label = "");
  static Json clear_history();

  [[nodiscard]] static Json get_movement_log();
  static Json add_to_movement_log(double lat, double lng, const std::string& label = "");
  static Json clear_movement_log();

  // Entries younger than the retention, judged at `now`; counts the dropped
  // malformed ones.
  [[nodiscard]] static Json prune_entries(const Json& entries, SystemTime now, int* malformed);
};

// The label history uses when a teleport has none: "25.0330, 121.5654".
[[nodiscard]] std::string coordinate_label(double lat, double lng);

}  // namespace tarvolo
