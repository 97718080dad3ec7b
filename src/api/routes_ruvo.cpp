// Home-return endpoints: start (with the real position, taken here or sent by
// the front end), pause, resume, stop and status.

#include "api/routes_ruvo.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "api/app.h"
#include "api/request_parsing.h"
#include "common/random_source.h"
#include "common/text.h"
#include "data/coordinate_timezone.h"
#include "engine/city_walk.h"

namespace tarvolo::api {
namespace {

using std::chrono::system_clock;

// Serves the Ruvo home-return endpoints. Start checks the device link and takes the user's real
// position, either from the request's home fields or from the app's location capture. It then
// checks the position's accuracy and age and hands the simulator a picker that draws a random
// hotspot from a city whose time zone currently shows the user's UTC offset. The picker re-reads
// the city table and the clock on every call, so later picks follow offset changes. Pause, resume,
// stop and status pass straight through to the simulator.
constexpr const char* HOME_LABEL = "已記住的真實位置";
constexpr const char* NO_CAPTURE_MESSAGE =
    "這台電腦無法提供目前位置，請在地圖上點選你的真實位置後再啟動Ruvo回家。";

// A whole number: decimal text of one, or a number cut toward zero.
std::optional<double> whole_number(const Json* value) {
  // Booleans are refused even though they could be read as numbers; integers pass unchanged, e.g.
  // 20 gives 20.0.
  if (!value || value->is_null() || value->is_boolean()) return std::nullopt;
  if (value->is_number_integer()) return value->get<double>();
  if (value->is_number()) {
    const double v = value->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    // Floats are cut toward zero: 19.9 gives 19 and -2.5 gives -2, while NaN and infinities give
    // nothing.
    return std::trunc(v);
  }
  if (!value->is_string()) return std::nullopt;
  std::string_view text = trim_ascii(value->get_ref<const std::string&>());
  // One leading sign is allowed, so " -20 " and "+20" pass, while "2.5", "1e3" or "--3" are
  // refused before to_number sees them.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const auto parsed = to_number(value);
  if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
  return *parsed;
}

Json whole_json(double value) {
  // Below 9e15 a double still holds every whole number exactly, so it is written as a JSON integer
  // (20.0 becomes 20); larger values stay doubles.
  if (std::fabs(value) < 9.0e15) return static_cast<long long>(value);
  return value;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             system_clock::now().time_since_epoch())
      .count();
}

double local_offset_hours(system_clock::time_point now) {
  const auto offset = local_utc_offset(now);
  // An unknown local offset counts as UTC; an offset count of 19800 gives 5.5 hours.
  return offset ? static_cast<double>(offset->count()) / 3600.0 : 0.0;
}

bool blocked_country(const Json& city) {
  const auto it = city.find("countryCode");
  if (it == city.end() || !it->is_string()) return false;
  // The code is trimmed and upper-cased first, so a padded lower-case code still matches the
  // table; a missing or non-text code never blocks.
  std::string code = trim(it->get_ref<const std::string&>());
  std::transform(code.begin(), code.end(), code.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return std::find(RUVO_BLOCKED_COUNTRY_CODES.begin(), RUVO_BLOCKED_COUNTRY_CODES.end(), code) !=
         RUVO_BLOCKED_COUNTRY_CODES.end();
}

std::vector<Coordinates> city_points(const Json& city) {
  std::vector<Coordinates> points;
  const auto hotspots = city.find("hotspots");
  if (hotspots == city.end() || !hotspots->is_array()) return points;
  std::set<std::pair<long long, long long>> seen;
  for (const Json& spot : *hotspots) {
    // Each hotspot must be an array holding at least lat and lng; entries that fail coordinate
    // parsing or sit exactly at 0,0 are skipped.
    if (!spot.is_array() || spot.size() < 2) continue;
    Coordinates c;
    try {
      c = _parse_coordinates(&spot[0], &spot[1]);
    } catch (const InvalidInput&) {
      continue;
    }
    if (c.lat == 0 && c.lng == 0) continue;
    // Points are deduplicated on a micro-degree grid: 25.0330001 and 25.0330004 both round to
    // 25033000 and count as one point.
    const std::pair key{std::llround(c.lat * 1e6), std::llround(c.lng * 1e6)};
    if (!seen.insert(key).second) continue;
    points.push_back(c);
  }
  return points;
}

}  // namespace

Json _parse_ruvo_home_location(const Json& data, std::int64_t now) {
  const Coordinates home = _parse_coordinates(member(data, "home_lat"), member(data, "home_lng"));
  if (home.lat == 0 && home.lng == 0)
    throw InvalidInput("真實位置無效，請重新開啟定位服務後再試。");
  const auto accuracy = to_number(member(data, "home_accuracy"));
  const auto captured_at = whole_number(member(data, "home_captured_at_ms"));
  if (!accuracy || !captured_at) throw InvalidInput("真實位置缺少精度或擷取時間。");
  // A capture time later than now gives a negative age, which is refused just like one older than
  // RUVO_HOME_MAX_AGE_MS (30000 ms).
  const double age = static_cast<double>(now) - *captured_at;
  if (!std::isfinite(*accuracy) || *accuracy < 0 || *accuracy > RUVO_HOME_MAX_ACCURACY_METERS)
    throw InvalidInput("真實位置精度不足，請到窗邊或戶外後重試。");
  if (!(age >= 0 && age <= static_cast<double>(RUVO_HOME_MAX_AGE_MS)))
    throw InvalidInput("真實位置已過期，請重新讀取後再試。");
  return Json{{"lat", home.lat}, {"lng", home.lng}, {"label", HOME_LABEL}};
}

std::vector<RuvoCity> _ruvo_collect_same_timezone_cities(const Json& cities, double offset_hours,
                                                         system_clock::time_point now) {
  std::vector<RuvoCity> out;
  if (!cities.is_object()) return out;
  for (const auto& [key, city] : cities.items()) {
    if (!city.is_object() || blocked_country(city)) continue;
    const auto zone = city.find("timeZone");
    if (zone == city.end() || !zone->is_string()) continue;
    const auto offset = iana_zone_utc_offset(trim(zone->get_ref<const std::string&>()), now);
    if (!offset) continue;
    // Offsets match within 0.01 hour, so a zone at +8 matches a user offset of 8 but not 8.5;
    // zones are read at `now`, so the set can change between calls.
    if (std::fabs(static_cast<double>(offset->count()) / 3600.0 - offset_hours) > 0.01) continue;
    std::vector<Coordinates> points = city_points(city);
    if (points.empty()) continue;
    const auto name = city.find("name");
    // The label falls back to the table key when name is missing, not text, or empty.
    std::string label = name != city.end() && name->is_string() ? name->get<std::string>() : "";
    out.push_back({label.empty() ? key : std::move(label), std::move(points)});
  }
  return out;
}

Json _ruvo_pick_city_location(const Json& cities, double offset_hours, system_clock::time_point now,
                              RandomSource& random) {
  const auto candidates = _ruvo_collect_same_timezone_cities(cities, offset_hours, now);
  if (candidates.empty()) throw std::runtime_error("目前時區沒有可用的陸地點");
  // Both draws use bounds 0 and size-1; the city list is non-empty by the check above and each
  // city has points by the collect step, so neither bound goes negative.
  const RuvoCity& city = candidates[static_cast<std::size_t>(
      random.integer(0, static_cast<long long>(candidates.size()) - 1))];
  const Coordinates& point = city.points[static_cast<std::size_t>(
      random.integer(0, static_cast<long long>(city.points.size()) - 1))];
  return Json::array({point.lat, point.lng, "Ruvo回家 · " + city.name});
}

void register_ruvo_routes(Router& router, ApiApp& app) {
  LocationSimulator& sim = app.simulator();

  router.post("/api/ruvo/start", [&sim, &app](const httplib::Request& req, httplib::Response& res) {
    Json data = read_json_strict(req);
    const auto parsed_interval = whole_number(member(data, "interval"));
    // A missing or non-whole interval falls back to RUVO_DEFAULT_INTERVAL_S (20); "30" or 30.7
    // both give 30.
    const double interval = parsed_interval.value_or(static_cast<double>(RUVO_DEFAULT_INTERVAL_S));

    const auto now = system_clock::now();
    const auto asked_tz = to_number(member(data, "user_tz"));
    // user_tz must be a finite number within -14..14 hours; otherwise, e.g. for 99, the machine's
    // own offset is used.
    const double user_tz =
        asked_tz && std::isfinite(*asked_tz) && *asked_tz >= -14 && *asked_tz <= 14
            ? *asked_tz
            : local_offset_hours(now);

    // The device is checked before any capture, so an offline device never starts the location
    // wait.
    if (!sim.verify_connection()) return send_error(res, 400, "裝置已離線，請重新連接");

    const Json* home_lat = member(data, "home_lat");
    // Only a missing or null home_lat triggers capture; a present home_lat with bad companion
    // fields is left for the parser below to reject.
    if (!home_lat || home_lat->is_null()) {
      const auto& capture = app.location_capture();
      if (!capture) return send_error(res, 400, NO_CAPTURE_MESSAGE);
      MacLocationSnapshot fix;
      try {
        fix = capture->capture(RUVO_CAPTURE_TIMEOUT_S, RUVO_HOME_MAX_ACCURACY_METERS,
                               RUVO_HOME_MAX_AGE_MS);
      } catch (const MacLocationError& e) {
        return send_error(res, 400, e.what());
      }
      // The captured fix is written into the same four fields the front end would send, so both
      // sources pass one validation.
      data["home_lat"] = fix.latitude;
      data["home_lng"] = fix.longitude;
      data["home_accuracy"] = fix.accuracy_meters;
      data["home_captured_at_ms"] = fix.captured_at_ms;
    }
    const Json home = _parse_ruvo_home_location(data, now_ms());

    const std::size_t count =
        _ruvo_collect_same_timezone_cities(*CITY_WALK_AREAS(), user_tz, now).size();
    if (count == 0) return send_error(res, 409, "目前時區沒有可用的隨機地點。");

    // user_tz is captured by value, so the picker stays usable after this request ends.
    RuvoPicker picker = [user_tz] {
      return _ruvo_pick_city_location(*CITY_WALK_AREAS(), user_tz, system_clock::now(),
                                      default_random_source());
    };
    const bool ok = sim.start_ruvo(std::move(picker), home, interval);
    send_json(res, Json{{"success", ok},
                        {"interval_s", whole_json(interval)},
                        {"user_tz", user_tz},
                        {"same_timezone_city_count", count},
                        {"sameday_city_count", count}});
  });

  // Pause, resume and stop report the simulator's boolean result as success.
  router.post("/api/ruvo/pause", [&sim](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"success", sim.pause_ruvo()}});
  });
  router.post("/api/ruvo/resume", [&sim](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"success", sim.resume_ruvo()}});
  });
  router.post("/api/ruvo/stop", [&sim](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"success", sim.stop_ruvo()}});
  });
  router.get("/api/ruvo/status", [&sim](const httplib::Request&, httplib::Response& res) {
    send_json(res, sim.get_ruvo_status());
  });
}

}  // namespace tarvolo::api
