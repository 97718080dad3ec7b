// City-walk endpoints, event routes, speed presets and the destination date check.

#include "api/routes_city_walk.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "api/app.h"
#include "api/messages.h"
#include "common/console.h"
#include "common/random_source.h"
#include "common/unicode_chars.h"
#include "content/city_walk_catalog.h"
#include "data/coordinate_timezone.h"
#include "data/data_update.h"
#include "engine/city_walk.h"

namespace tarvolo::api {
namespace {

Json point_json(const Coordinates& p) { return Json{{"lat", p.lat}, {"lng", p.lng}}; }

// The theme-park file's payload; null when it cannot be read, so the
// categories fall back to their defaults.
Json theme_park_file() {
  try {
    std::ifstream in(runtime_data_path("theme_parks.json"), std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream text;
    text << in.rdbuf();
    return Json::parse(text.str(), nullptr, false);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A number the request may leave out: absent, null or zero give the fallback.
double optional_number(const Json& data, const char* key, double fallback, const char* message) {
  const Json* value = member(data, key);
  if (!value || value->is_null()) return fallback;
  const auto number = to_number(value);
  if (!number || !std::isfinite(*number)) throw InvalidInput(message);
  return *number == 0 ? fallback : *number;
}

// JSON truthiness: false, 0, null, "", [] and {} are false.
bool truthy(const Json* value, bool absent) {
  if (!value) return absent;
  if (value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string()) return !value->get_ref<const std::string&>().empty();
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;
}

std::string text_member(const Json& data, const char* key) {
  const Json* value = member(data, key);
  if (!value || value->is_null()) return "";
  return value->is_string() ? value->get<std::string>() : value->dump();
}

}  // namespace

void register_city_walk_routes(Router& router, LocationSimulator& sim) {
  // The table is read once per process, after the start-up data sync.
  if (!city_walk_areas_installed())
    install_city_walk_areas(_load_city_walk_areas(runtime_data_path("city_walk_areas.json")));

  router.get("/api/citywalk/available", [](const httplib::Request&, httplib::Response& res) {
    const auto cities = CITY_WALK_AREAS();
    const auto categories = city_walk_categories(theme_park_file());
    Json list = Json::array();
    for (const auto& category : categories) list.push_back(category.to_json());
    send_json(res,
              Json{{"success", true},
                   {"cities", city_walk_availability(*cities, std::chrono::system_clock::now())},
                   {"categories", std::move(list)},
                   {"categoryTotals", city_walk_category_totals(categories, *cities)}});
  });

  router.get("/api/citywalk/cities", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"success", true}, {"cities", city_walk_city_list(*CITY_WALK_AREAS())}});
  });

  router.get("/api/citywalk/region", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"success", true}, {"cities", city_walk_region(*CITY_WALK_AREAS())}});
  });

  router.post("/api/citywalk/start", [&sim](const httplib::Request& req, httplib::Response& res) {
    const Json data = read_json_strict(req);
    const Json* city_value = member(data, "city");
    const std::string city =
        city_value && city_value->is_string() ? city_value->get<std::string>() : "";
    if (city.empty()) return send_error(res, 400, "請指定城市");
    // The walk engine takes only speeds a walk request may carry.
    const double speed = optional_number(data, "speed", DEFAULT_WALK_SPEED_MPS, SPEED_NOT_A_NUMBER);
    if (speed < MIN_WALK_SPEED_MPS || speed > MAX_WALK_SPEED_MPS)
      throw InvalidInput(SPEED_OUT_OF_RANGE);
    if (!sim.verify_connection()) return send_error(res, 400, DEVICE_OFFLINE);

    CityWalkResult generated =
        generate_city_walk(*CITY_WALK_AREAS(), city, default_random_source());
    if (!generated.walk) return send_error(res, 400, generated.error);
    const CityWalk& walk = *generated.walk;
    std::vector<LocationSimulator::RoutePoint> route;
    route.reserve(walk.points.size());
    Json points = Json::array();
    for (const Coordinates& p : walk.points) {
      route.push_back({p.lat, p.lng});
      points.push_back(point_json(p));
    }
    const std::string label = "🚶 " + walk.city + " " + walk.zone + " 散步";
    (void)sim.teleport(route.front().lat, route.front().lng,
                       truncate_chars(label, MAX_LOCATION_LABEL_CHARS));
    const bool ok = sim.start_walk(route, speed, true);
    send_json(res, Json{{"success", ok},
                        {"city", walk.city},
                        {"zone", walk.zone},
                        {"points", std::move(points)},
                        {"center", point_json(walk.center)},
                        {"point_count", route.size()},
                        {"total_distance_m", walk.total_distance_m},
                        {"hotspot_names", walk.hotspot_names}});
  });

  router.get("/api/speed-presets", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"success", true}, {"presets", SPEED_PRESETS()}});
  });

  router.get("/api/event-route/presets", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"success", true}, {"presets", EVENT_ROUTE_PRESETS()}});
  });

  router.post("/api/event-route/generate", [](const httplib::Request& req, httplib::Response& res) {
    const Json data = read_json_strict(req);
    std::string city = text_member(data, "city");
    if (city.empty()) city = text_member(data, "city_key");
    if (city.empty()) city = "taipei";
    const double minutes = optional_number(data, "duration_min", 30, "活動時長必須是有效數值。");
    const auto duration = static_cast<long long>(std::clamp(std::trunc(minutes), 5.0, 300.0));
    const double speed = optional_number(data, "speed", DEFAULT_WALK_SPEED_MPS, SPEED_NOT_A_NUMBER);
    const bool loop = truthy(member(data, "loop"), true);
    Json answer{{"success", true}};
    try {
      answer.update(_generate_event_route(*CITY_WALK_AREAS(), city, duration, speed, loop,
                                          default_random_source()));
    } catch (const UnknownCityError& e) {
      return send_json(res, Json{{"success", false}, {"error", e.what()}}, 400);
    }
    send_json(res, answer);
  });

  router.post(
      "/api/coordinate/date-check", [](const httplib::Request& req, httplib::Response& res) {
        const Json data = read_json_strict(req);
        const Coordinates c = _parse_coordinates(member(data, "lat"), member(data, "lng"));
        Json body{{"success", true}};
        try {
          body.update(evaluate_destination_date(c.lat, c.lng, *CITY_WALK_AREAS()).to_dict());
        } catch (const std::exception& e) {
          char where[64];
          std::snprintf(where, sizeof where, "%.17g,%.17g", c.lat, c.lng);
          std::fprintf(stderr, "Coordinate date check could not evaluate %s: %s\n", where,
                       escape_control_characters(e.what()).c_str());
          body = Json{{"success", true},
                      {"detected", false},
                      {"warning", false},
                      {"reason", "evaluation_failed"}};
        }
        send_json(res, body);
      });
}

}  // namespace tarvolo::api
