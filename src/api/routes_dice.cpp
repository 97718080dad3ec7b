// Dice endpoints: tags, POI roll, city catalog and city roll.

#include "api/routes_dice.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "common/json_values.h"
#include "common/secure_random.h"
#include "content/cloud_poi.h"
#include "data/catalog_files.h"

namespace tarvolo::api {
namespace {

constexpr const char* MISSING_TZ = "缺少使用者目前時區";

struct DiceState {
  StarterPack starter;
  Json cities;
  DiceHistory history;
};

std::optional<std::string> query(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

std::optional<double> query_offset(const httplib::Request& req, const char* name) {
  const auto text = query(req, name);
  if (!text) return std::nullopt;
  return _parse_tz_offset(parse_decimal_text(*text));
}

std::optional<double> number_of(const Json* value) {
  if (!value || value->is_boolean()) return std::nullopt;
  return json_number(value);
}

// A city's box [low, high] on one axis, when it holds two finite numbers.
std::optional<std::pair<double, double>> city_range(const Json& city, const char* key) {
  const Json* range = json_member(city, key);
  if (!range || !range->is_array() || range->size() != 2) return std::nullopt;
  const auto a = number_of(&(*range)[0]);
  const auto b = number_of(&(*range)[1]);
  if (!a || !b || !std::isfinite(*a) || !std::isfinite(*b)) return std::nullopt;
  return std::make_pair(*a, *b);
}

std::optional<double> city_offset(const Json& city) {
  const Json* tz = json_member(city, "tz");
  if (!tz || tz->is_null()) return 0.0;
  return number_of(tz);
}

double draw_between(std::pair<double, double> range) {
  return range.first + (range.second - range.first) * random_unit();
}

void roll_poi(DiceState& state, const httplib::Request& req, httplib::Response& res) {
  const auto tz = query_offset(req, "tz");
  if (!tz) return send_error(res, 400, MISSING_TZ);
  const bool exclude_tw = _truthy(query(req, "exclude_tw")) || std::fabs(*tz - 8.0) <= 0.25;
  const std::string group = query(req, "group").value_or("");
  const std::string tag = query(req, "tag").value_or("");
  const std::vector<std::string> recent = state.history.names();

  Json params = {{"group", group},
                 {"tag", tag},
                 {"tz", *tz},
                 {"exclude_tw", exclude_tw},
                 {"recent_names", recent}};
  const auto lat = query(req, "lat");
  const auto lng = query(req, "lng");
  if (lat && lng) {
    params["lat"] = *lat;
    params["lng"] = *lng;
  }

  PoiRecord poi;
  std::string source = "cloud";
  try {
    poi = roll_cloud_poi(params);
  } catch (const CloudPoiError& e) {
    if (!e.allow_starter_fallback())
      return send_json(res, Json{{"success", false}, {"code", e.code()}, {"error", e.what()}},
                       e.http_status() ? e.http_status() : 400);
    try {
      poi = choose_starter_poi(state.starter, group, tag, tz, exclude_tw,
                               std::set<std::string>(recent.begin(), recent.end()));
      source = "starter";
    } catch (const CloudPoiError& starter) {
      return send_json(
          res, Json{{"success", false}, {"code", starter.code()}, {"error", starter.what()}}, 503);
    }
  }
  state.history.add(poi.name);

  std::string tag_name = poi.tagName;
  if (tag_name.empty() && !poi.tag.empty()) {
    if (auto catalog = poi_tag_catalog(); catalog && catalog->POI_TAGS.contains(poi.tag))
      tag_name = catalog->POI_TAGS[poi.tag].get<std::string>();
  }
  send_json(res, Json{{"success", true},
                      {"poi",
                       {{"lat", poi.lat},
                        {"lng", poi.lng},
                        {"name", poi.name},
                        {"city", poi.city},
                        {"tag", poi.tag},
                        {"tagName", tag_name},
                        {"source", source}}}});
}

void roll_city(const DiceState& state, const httplib::Request& req, httplib::Response& res) {
  const auto tz = query_offset(req, "tz");
  if (!tz) return send_error(res, 400, MISSING_TZ);
  const Json& catalog = state.cities;
  const std::string wanted = query(req, "city").value_or("");

  std::string key;
  const Json* city = nullptr;
  if (!wanted.empty()) {
    for (const auto& [continent, body] : catalog.items()) {
      const Json* cities = json_member(body, "cities");
      if (const Json* found = cities ? json_member(*cities, wanted.c_str()) : nullptr) {
        key = wanted;
        city = found;
        break;
      }
    }
    if (!city) return send_error(res, 400, "城市不存在");
  } else {
    std::string continent = query(req, "continent").value_or("");
    if (continent.empty()) continent = "asia";
    const Json* body = json_member(catalog, continent.c_str());
    const Json* cities = body ? json_member(*body, "cities") : nullptr;
    if (!cities || !cities->is_object()) return send_error(res, 400, "無效的洲份");
    std::vector<std::string> keys;
    for (const auto& [k, c] : cities->items())
      if (_is_same_utc_offset(city_offset(c), tz) && city_range(c, "lat") && city_range(c, "lng"))
        keys.push_back(k);
    if (keys.empty()) return send_error(res, 404, "目前時區沒有可用城市");
    key = keys[random_below(keys.size())];
    city = &(*cities)[key];
  }
  if (!_is_same_utc_offset(city_offset(*city), tz))
    return send_error(res, 400, "此城市不在目前時區，骰子只能使用目前時區的點");
  const auto lat_range = city_range(*city, "lat");
  const auto lng_range = city_range(*city, "lng");
  if (!lat_range || !lng_range) return send_error(res, 500, "城市資料格式錯誤");
  const Json* name = json_member(*city, "name");
  const Json* city_tz = json_member(*city, "tz");
  send_json(
      res,
      Json{
          {"success", true},
          {"city",
           {{"key", key}, {"name", name ? *name : Json("")}, {"tz", city_tz ? *city_tz : Json(0)}}},
          {"lat", draw_between(*lat_range)},
          {"lng", draw_between(*lng_range)}});
}

}  // namespace

void register_dice_routes(Router& router) {
  auto state = std::make_shared<DiceState>();
  try {
    state->starter = load_starter_pois();
  } catch (const CloudPoiError& e) {
    std::printf("[POI] 有限備用地標無法載入：%s\n", e.what());
    std::fflush(stdout);
    state->starter = StarterPack{{"postcard", {}}, {"decor", {}}};
  }
  state->cities = _load_json_file("dice_cities.json");
  if (!state->cities.is_object()) state->cities = Json::object();

  router.get("/api/dice/tags", [](const httplib::Request&, httplib::Response& res) {
    const auto catalog = poi_tag_catalog();
    if (!catalog) return send_error(res, 503, "地標分類尚未載入");
    auto group = [](const PoiTagGroup& g) {
      return Json{{"label", g.label}, {"tags", g.tags}, {"icons", g.icons}};
    };
    send_json(res,
              Json{{"success", true},
                   {"tags", catalog->POI_TAGS},
                   {"groups",
                    {{"postcard", group(catalog->postcard)}, {"decor", group(catalog->decor)}}}});
  });
  router.get("/api/dice/roll", [state](const httplib::Request& req, httplib::Response& res) {
    roll_poi(*state, req, res);
  });
  router.get("/api/dice/cities", [state](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"success", true}, {"cities", state->cities}});
  });
  router.get("/api/dice/city", [state](const httplib::Request& req, httplib::Response& res) {
    roll_city(*state, req, res);
  });
}

}  // namespace tarvolo::api
