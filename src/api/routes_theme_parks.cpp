// Theme parks: the list, the teleport with its GPS warm-up, and the loop walk.

#include "api/routes_theme_parks.h"

#include "api/messages.h"
#include "common/json_values.h"
#include "common/secure_random.h"
#include "common/unicode_chars.h"
#include "content/favorites_manager.h"
#include "data/data_update.h"

namespace tarvolo::api {
namespace {

// Registers the theme park endpoints. Each request loads the catalog from deps.catalog, and
// find_theme_park locates a park by comparing its id as a JSON value. Teleport and walk both
// refuse a park whose local date differs from the user's when both offsets are known, then check
// the device before moving it. A successful teleport is logged as a movement and starts the GPS
// warm-up, while the walk builds a loop from the park's walk network and starts it.
// resolve_theme_park_deps fills any dependency the caller left empty.
constexpr const char* DEFAULT_PARK_NAME = "遊樂園";

// A text member, or `fallback` when it is absent or not a text.
std::string text_or(const Json& object, const char* key, const std::string& fallback) {
  const Json* value = member(object, key);
  // A present but non-text value, such as a number, also gives the fallback.
  return value && value->is_string() ? value->get<std::string>() : fallback;
}

bool present(const Json* value) { return value && !value->is_null(); }

// False only when both offsets are known and the calendars disagree; an
// offset that is not a number skips the check.
bool same_day_allows(const Json& park, const Json* user_tz,
                     std::chrono::system_clock::time_point now) {
  if (!present(user_tz)) return true;
  const auto user = whole_hour_offset(user_tz);
  const auto own = park_offset(park);
  return !user || !own || _is_same_day(*own, *user, now);
}

Json list_item(const Json& park) {
  Json item = Json::object();
  for (const auto& [key, value] : park.items())
    if (key != "boundary" && key != "walk_route" && key != "walk_network") item[key] = value;
  item["has_walk_route"] =
      json_truthy(member(park, "verifiedBoundary")) && json_truthy(member(park, "walk_network"));
  return item;
}

}  // namespace

std::filesystem::path default_theme_parks_file() { return runtime_data_path("theme_parks.json"); }

ThemeParkDeps resolve_theme_park_deps(ThemeParkDeps deps) {
  // An empty catalog path means the default runtime theme_parks.json.
  if (deps.catalog.empty()) deps.catalog = default_theme_parks_file();
  if (!deps.now) deps.now = [] { return std::chrono::system_clock::now(); };
  if (!deps.loop_pick) deps.loop_pick = default_park_pick();
  if (!deps.dice_pick)
    deps.dice_pick = [](std::size_t count) {
      // The default index is random_below(count).
      return static_cast<std::size_t>(random_below(count));
    };
  return deps;
}

const Json* find_theme_park(const Json& catalog, const Json& id) {
  const Json* parks = member(catalog, "parks");
  if (!parks || !parks->is_array()) return nullptr;
  for (const auto& park : *parks) {
    const Json* own = member(park, "id");
    // Ids are compared as JSON values, so the text "7" does not match the number 7; the first
    // match wins.
    if (own && *own == id) return &park;
  }
  return nullptr;
}

void register_theme_park_routes(Router& router, LocationSimulator& sim, FavoritesManager& favorites,
                                ThemeParkDeps given) {
  const ThemeParkDeps deps = resolve_theme_park_deps(std::move(given));

  router.get("/api/theme-parks", [deps](const httplib::Request& req, httplib::Response& res) {
    const Json catalog = _load_theme_parks(deps.catalog);
    // An absent or empty category lists every park; otherwise a park's category text must equal it
    // exactly, and parks without a text category drop out.
    const std::string category = req.has_param("category") ? req.get_param_value("category") : "";
    Json parks = Json::array();
    if (const Json* all = member(catalog, "parks"); all && all->is_array()) {
      for (const auto& park : *all) {
        if (!park.is_object()) continue;
        if (!category.empty() && text_or(park, "category", "") != category) continue;
        parks.push_back(list_item(park));
      }
    }
    const Json* categories = member(catalog, "categories");
    // total counts the parks after the category filter, not the whole catalog.
    const std::size_t total = parks.size();
    send_json(res, Json{{"success", true},
                        {"categories", present(categories) ? *categories : Json::object()},
                        {"parks", std::move(parks)},
                        {"total", total}});
  });

  router.post("/api/theme-parks/teleport", [&sim, &favorites, deps](const httplib::Request& req,
                                                                    httplib::Response& res) {
    const Json data = read_json_strict(req);
    const Json* lat = member(data, "lat");
    const Json* lng = member(data, "lng");
    if (!present(lat) || !present(lng))
      return send_json(res, Json{{"success", false}, {"error", COORDINATES_MISSING}});
    const Json* id = member(data, "id");
    const Json catalog = _load_theme_parks(deps.catalog);
    // A missing id searches for the empty text, so a teleport to a point outside the catalog skips
    // the same-day check.
    if (const Json* park = find_theme_park(catalog, id ? *id : Json("")))
      if (!same_day_allows(*park, member(data, "user_tz"), deps.now()))
        return send_json(
            res, Json{{"success", false}, {"error", "該遊樂園目前與你的日期不同，無法前往"}});
    // Coordinates are parsed only after the catalog check, so a date mismatch answers before bad
    // coordinates are reported.
    const Coordinates c = _parse_coordinates(lat, lng);
    const std::string name =
        truncate_chars(text_or(data, "name", DEFAULT_PARK_NAME), MAX_LOCATION_LABEL_CHARS);
    if (!sim.verify_connection())
      return send_json(res, Json{{"success", false}, {"error", DEVICE_OFFLINE}});
    const bool ok = sim.teleport(c.lat, c.lng, name);
    // The reported location is whatever the simulator holds after the attempt, on failure too.
    Json body{{"success", ok}, {"location", sim.current_location()}};
    if (ok) {
      // Only a successful teleport is logged and warms up GPS at the new point.
      favorites.add_to_movement_log(c.lat, c.lng, name);
      sim.start_gps_warmup(c.lat, c.lng);
    } else {
      body["error"] = LOCATION_WRITE_FAILED;
    }
    send_json(res, body);
  });

  router.post(
      "/api/theme-parks/walk", [&sim, deps](const httplib::Request& req, httplib::Response& res) {
        const Json data = read_json_strict(req);
        const Json* park_id = member(data, "park_id");
        // Null, absent and empty-text ids answer 400 before the catalog is loaded; ids that match
        // no park answer 404.
        if (!present(park_id) ||
            (park_id->is_string() && park_id->get_ref<const std::string&>().empty()))
          return send_error(res, 400, "請指定遊樂園");
        const Json catalog = _load_theme_parks(deps.catalog);
        const Json* park = find_theme_park(catalog, *park_id);
        if (!park) return send_error(res, 404, "找不到指定遊樂園");
        if (!same_day_allows(*park, member(data, "user_tz"), deps.now()))
          return send_json(
              res, Json{{"success", false}, {"error", "該遊樂園目前與你的日期不同，無法散步"}});
        std::vector<ParkPoint> loop;
        try {
          // Route building errors answer 422 with the builder's message.
          loop = _park_network_route(*park, deps.loop_pick);
        } catch (const ParkRouteError& e) {
          return send_error(res, 422, e.what());
        }
        double speed = DEFAULT_WALK_SPEED_MPS;
        if (const Json* given = member(data, "speed"); present(given)) {
          const auto number = to_number(given);
          // A speed that is present but not a number throws InvalidInput out of this handler; no
          // range check happens here.
          if (!number) throw InvalidInput(SPEED_NOT_A_NUMBER);
          speed = *number;
        }
        if (!sim.verify_connection())
          return send_json(res, Json{{"success", false}, {"error", DEVICE_OFFLINE}});
        std::vector<LocationSimulator::RoutePoint> route;
        Json points = Json::array();
        // route feeds the simulator and points echoes the same loop back to the client in the same
        // order.
        route.reserve(loop.size());
        for (const auto& p : loop) {
          route.push_back({p.lat, p.lng});
          points.push_back(Json{{"lat", p.lat}, {"lng", p.lng}});
        }
        const bool ok = sim.start_walk(route, speed, true);
        Json body{{"success", ok},
                  {"name", text_or(*park, "name", DEFAULT_PARK_NAME)},
                  {"points", std::move(points)},
                  {"point_count", loop.size()}};
        if (!ok) body["error"] = ROUTE_START_FAILED;
        send_json(res, body);
      });
}

}  // namespace tarvolo::api
