#pragma once
// Theme-park endpoints and the theme-park roll of the dice.

#include <chrono>
#include <filesystem>
#include <functional>

#include "api/http_frame.h"
#include "content/favorites_manager.h"
#include "content/theme_parks.h"
#include "engine/device_manager.h"

namespace tarvolo::api {

// What the theme-park endpoints read besides the request; tests replace it.
struct ThemeParkDeps {
  std::filesystem::path
      catalog;  // empty: the runtime data's theme_parks.json, fixed at registration
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
  ParkPick loop_pick;                                          // empty: default_park_pick()
  ParkPick dice_pick;  // empty: the system's secure generator
};

// The catalog file the endpoints read when none is given.
[[nodiscard]] std::filesystem::path default_theme_parks_file();
// Fills in every empty member.
[[nodiscard]] ThemeParkDeps resolve_theme_park_deps(ThemeParkDeps deps);

void register_theme_park_routes(Router& router, LocationSimulator& simulator,
                                FavoritesManager& favorites, ThemeParkDeps deps = {});
void register_theme_park_dice_routes(Router& router, ThemeParkDeps deps = {});

// The park of the catalog whose `id` equals `id`, or null.
[[nodiscard]] const Json* find_theme_park(const Json& catalog, const Json& id);

}  // namespace tarvolo::api
