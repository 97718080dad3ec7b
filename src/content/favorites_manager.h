#pragma once
// Favorites, teleport history and movement log: three small JSON files in one
// folder, read and rewritten whole on every operation.

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/time_format.h"

namespace tarvolo {

class FavoritesManager {
 public:
  using Json = nlohmann::ordered_json;
  // Why a change was refused, in the user's words; empty when it was made.
  using Refusal = std::optional<std::string>;

  static constexpr int MAX_FAVORITES = 50;
  static constexpr int MAX_HISTORY = 200;
  static constexpr int MAX_MOVEMENT_LOG = 500;
  static constexpr int HISTORY_RETENTION_HOURS = 24;

  // Keeps its files in `folder`, created on the first write.
  explicit FavoritesManager(std::filesystem::path folder);
  FavoritesManager(const FavoritesManager&) = delete;
  FavoritesManager& operator=(const FavoritesManager&) = delete;

  [[nodiscard]] Json get_favorites();
  [[nodiscard]] Refusal add_favorite(double lat, double lng, const std::string& label = "");
  [[nodiscard]] Refusal remove_favorite(long long index);
  [[nodiscard]] std::string export_favorites();

  [[nodiscard]] Json get_history();
  void add_to_history(double lat, double lng, const std::string& label = "");
  void clear_history();

  [[nodiscard]] Json get_movement_log();
  void add_to_movement_log(double lat, double lng, const std::string& label = "");
  void clear_movement_log();

  // Entries younger than the retention, judged at `now`; counts the dropped
  // malformed ones.
  [[nodiscard]] static Json prune_entries(const Json& entries, SystemTime now, int* malformed);

 private:
  struct ListFile {
    const char* file;
    const char* key;
    std::mutex lock;  // concurrent teleports and requests must not lose each other's entries
  };

  [[nodiscard]] Json read_list(const ListFile& list) const;
  void write_list(const ListFile& list, const Json& entries) const;
  void append_capped(ListFile& list, int cap, double lat, double lng, const std::string& label);
  [[nodiscard]] Json read_pruned(ListFile& list, const char* malformed_message);
  void clear(ListFile& list);

  std::filesystem::path folder_;
  ListFile favorites_{"favorites.json", "favorites", {}};
  ListFile history_{"history.json", "history", {}};
  ListFile movement_{"movement_log.json", "log", {}};
};

// The label history uses when a teleport has none: "25.0330, 121.5654".
[[nodiscard]] std::string coordinate_label(double lat, double lng);

}  // namespace tarvolo
