// The theme-park roll of the dice: a park whose calendar agrees with the
// user's, away from where the user stands.

#include <cmath>

#include "api/routes_theme_parks.h"
#include "common/geo.h"
#include "common/json_values.h"
#include "common/text.h"

namespace tarvolo::api {
namespace {

// Answers GET /api/dice/themepark with one random park from the theme-park catalog. The catalog is
// narrowed step by step: by an optional category, then by parks whose local calendar day matches
// the user's tz offset, then by distance from the user's lat/lng. A category with no parks gives
// 404. When the day or distance step leaves nothing, the pick falls back to the set from before
// that step. The park is picked with deps.dice_pick, and deps.now supplies the instant for the
// same-day test.
constexpr double DICE_EARTH_RADIUS_M = 6371000.0;
// 30 km: when the user's position is given, parks this close or closer are dropped, unless that
// would drop them all.
constexpr double DICE_MIN_DISTANCE_M = 30000.0;

// NaN or infinity reads as absent, as does text that parse_decimal_text rejects, so callers only
// ever see finite numbers.
std::optional<double> query_number(const httplib::Request& req, const char* key) {
  if (!req.has_param(key)) return std::nullopt;
  const auto value = parse_decimal_text(req.get_param_value(key));
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// An explicit JSON null counts as missing, so {"name_en": null} yields the fallback "".
Json value_or(const Json& park, const char* key, Json fallback) {
  const Json* value = member(park, key);
  return value && !value->is_null() ? *value : fallback;
}

// Every reply carries the same ten keys. id, name, lat and lng stay null when missing; the others
// get defaults such as "other" or 0.
Json dice_park(const Json& park) {
  return Json{{"id", value_or(park, "id", nullptr)},
              {"name", value_or(park, "name", nullptr)},
              {"lat", value_or(park, "lat", nullptr)},
              {"lng", value_or(park, "lng", nullptr)},
              {"name_en", value_or(park, "name_en", "")},
              {"category", value_or(park, "category", "other")},
              {"country", value_or(park, "country", "")},
              {"flag", value_or(park, "flag", "")},
              {"tz", value_or(park, "tz", 0)},
              {"description", value_or(park, "description", "")}};
}

}  // namespace

void register_theme_park_dice_routes(Router& router, ThemeParkDeps given) {
  // Resolved once at registration and captured by value, so every request uses the same catalog
  // source, clock and picker.
  const ThemeParkDeps deps = resolve_theme_park_deps(std::move(given));

  router.get("/api/dice/themepark", [deps](const httplib::Request& req, httplib::Response& res) {
    std::optional<int> user;
    // The bound keeps the value inside int range before the cast; trunc goes toward zero, so "8.9"
    // gives 8 and "-3.5" gives -3.
    if (const auto tz = query_number(req, "tz"); tz && std::fabs(*tz) < 1e6)
      user = static_cast<int>(std::trunc(*tz));

    // The catalog is loaded on each request; a catalog without a non-empty "parks" array is
    // answered with 500.
    const Json catalog = _load_theme_parks(deps.catalog);
    const Json* all = member(catalog, "parks");
    if (!all || !all->is_array() || all->empty()) return send_error(res, 500, "沒有樂園資料");

    // The value is trimmed and an empty one means no filter. Matching is exact, so with a filter
    // set, parks whose category is missing or not a string are skipped.
    const std::string category =
        req.has_param("category") ? trim(req.get_param_value("category")) : "";
    std::vector<const Json*> parks;
    for (const auto& park : *all) {
      if (!park.is_object()) continue;
      const Json* own = member(park, "category");
      if (!category.empty() && !(own && own->is_string() && own->get<std::string>() == category))
        continue;
      parks.push_back(&park);
    }
    if (parks.empty()) return send_error(res, 404, "這個分類目前沒有樂園");

    std::vector<const Json*> candidates;
    if (user) {
      const auto now = deps.now();
      for (const Json* park : parks) {
        const auto own = park_offset(*park);
        // Parks whose offset park_offset cannot read never count as same-day.
        if (own && _is_same_day(*own, *user, now)) candidates.push_back(park);
      }
    }
    // fallback is true both when tz is missing and when no park matched the user's day.
    const bool fallback = candidates.empty();
    if (fallback) candidates = parks;

    const auto lat = query_number(req, "lat");
    const auto lng = query_number(req, "lng");
    if (lat && lng) {
      std::vector<const Json*> far;
      for (const Json* park : candidates) {
        const auto plat = json_number(member(*park, "lat"));
        const auto plng = json_number(member(*park, "lng"));
        if (plat && plng &&
            haversine_m(*lat, *lng, *plat, *plng, DICE_EARTH_RADIUS_M) > DICE_MIN_DISTANCE_M)
          far.push_back(park);
      }
      // If every candidate lies within 30 km or lacks coordinates, the earlier list is kept
      // unchanged.
      if (!far.empty()) candidates = std::move(far);
    }

    // candidates is never empty here, because parks was non-empty. sameday_count is the final pool
    // size, which after either fallback can include parks on other days.
    const Json* chosen = candidates[deps.dice_pick(candidates.size())];
    send_json(res, Json{{"success", true},
                        {"park", dice_park(*chosen)},
                        {"sameday_count", candidates.size()},
                        {"fallback", fallback}});
  });
}

}  // namespace tarvolo::api
