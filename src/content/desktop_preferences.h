#pragma once
// The user's desktop choices (theme, overlay light effect, statistics switch),
// kept in preferences.json so that they survive restarts.

#include <array>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarvolo {

inline constexpr std::array<const char*, 3> ALLOWED_THEMES = {"black", "white", "classic"};
inline constexpr std::array<const char*, 4> ALLOWED_OVERLAY_EFFECTS = {
    "soft-wave", "fiber-tide", "prism-scan", "aurora-pixels"};

class DesktopPreferenceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[nodiscard]] const nlohmann::ordered_json& DEFAULT_PREFERENCES();
[[nodiscard]] bool is_allowed_theme(const std::string& theme);
[[nodiscard]] bool is_allowed_overlay_effect(const std::string& effect);

class DesktopPreferenceStore {
 public:
  // Without a path the store follows the user data directory of the moment.
  explicit DesktopPreferenceStore(std::optional<std::filesystem::path> path = std::nullopt);

  [[nodiscard]] std::filesystem::path path() const;
  // The three keys normalised, plus whatever else the file holds. Never writes.
  [[nodiscard]] nlohmann::ordered_json read() const;
  // Sets one or more of the three keys; returns the map as written.
  nlohmann::ordered_json update(const nlohmann::ordered_json& changes);

 private:
  std::optional<std::filesystem::path> path_;
  mutable std::recursive_mutex lock_;
};

[[nodiscard]] DesktopPreferenceStore& default_preference_store();

}  // namespace tarvolo
