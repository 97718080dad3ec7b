/*
 * Builds the JSON answers for city-walk features from a table of cities keyed by city key: city
 * lists and regions, each city's local clock from its numeric tz offset, per-category counts, and
 * fixed speed and event-route presets. Categories come from an optional cityWalkCategories array
 * that is validated, deduplicated and sorted by order then id, with a built-in list as fallback.
 * The event-route generator takes one city's hotspots and prefers names without water keywords. It
 * chains them by a randomised nearest-neighbour walk until a distance target is met, then
 * densifies the path into jittered points about every EVENT_ROUTE_STEP_M metres.
 */
#include "content/city_walk_catalog.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>

#include "common/geo.h"
#include "common/rounding.h"
#include "common/text.h"
#include "common/unicode_chars.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;

// Text of a catalog value: strings as they are, other values in JSON form.
std::string as_text(const Json& value) {
  // Non-string values are serialised, so an id of 7 becomes the text 7 and an object becomes its
  // compact JSON.
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string member_text(const Json& object, const char* key, const std::string& fallback) {
  const auto it = object.find(key);
  // A missing key and an explicit null both give the fallback; any other value, an empty string
  // included, is returned as text.
  return it == object.end() || it->is_null() ? fallback : as_text(*it);
}

// The first `max_chars` code points.
std::optional<long long> whole_number(const Json& value) {
  // Accepts a JSON number, or a string that parses completely as a number after trimming, then
  // truncates toward zero: 12.9 gives 12, "-3.5" gives -3, and "12abc" or a boolean gives nullopt.
  double number = 0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = trim(value.get<std::string>());
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    // The empty check is needed because on empty text the end pointer equals c_str() + 0, so the
    // end test alone would pass.
    if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Values that are not finite, which strtod can produce from text, are rejected. So are
  // magnitudes above 9e15, which keeps the cast to long long in range and below 2^53, where
  // doubles still hold every integer exactly.
  if (!std::isfinite(number) || std::fabs(number) > 9e15) return std::nullopt;
  return static_cast<long long>(std::trunc(number));
}

const Json& object_or_empty(const Json& value) {
  // The shared empty object lets callers iterate or call find on non-object values without
  // branching, and the reference stays valid for the program's lifetime.
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

// A city with no category, or a null one, counts as metropolis; a non-string category is used in
// its JSON text form.
std::string city_category(const Json& city) { return member_text(city, "category", "metropolis"); }

std::size_t hotspot_count(const Json& city) {
  const auto it = city.find("hotspots");
  // Counts every element of the hotspots array, malformed ones included, unlike event_hotspots,
  // which drops them.
  return it != city.end() && it->is_array() ? it->size() : 0;
}

// raw points into the city JSON, so hotspots can be compared by content; it stays valid only while
// that JSON lives.
struct EventHotspot {
  const Json* raw;
  double lat, lng;
  std::string name;
};

double distance(const EventHotspot& a, const EventHotspot& b) {
  return haversine_m(a.lat, a.lng, b.lat, b.lng);
}

std::vector<EventHotspot> event_hotspots(const Json& city) {
  std::vector<EventHotspot> out;
  const auto it = city.find("hotspots");
  if (it == city.end() || !it->is_array()) return out;
  for (const Json& h : *it) {
    // A hotspot is an array [lat, lng, name?]. Entries shorter than two or with non-numeric
    // coordinates are skipped, and a missing or non-string third element gives an empty name.
    if (!h.is_array() || h.size() < 2 || !h[0].is_number() || !h[1].is_number()) continue;
    const double lat = h[0].get<double>(), lng = h[1].get<double>();
    if (!std::isfinite(lat) || !std::isfinite(lng)) continue;
    out.push_back({&h, lat, lng,
                   h.size() >= 3 && h[2].is_string() ? h[2].get<std::string>() : std::string()});
  }
  return out;
}

}  // namespace

Json CityWalkCategory::to_json() const {
  return Json{{"id", id}, {"label", label}, {"icon", icon}, {"kind", kind}, {"order", order}};
}

const std::vector<CityWalkCategory>& default_city_walk_categories() {
  // The fallback list, with order values 10 to 40; amusement is its only theme_park kind.
  static const std::vector<CityWalkCategory> defaults{
      {"metropolis", "大城市", "🏙️", "city", 10},
      {"historic", "歷史城市", "🏛️", "city", 20},
      {"rural", "小鎮鄉村", "🏡", "city", 30},
      {"amusement", "遊樂園", "🎢", "theme_park", 40},
  };
  return defaults;
}

std::vector<CityWalkCategory> city_walk_categories(const Json& theme_park_file) {
  // An absent key or a non-object file gives the defaults. A present key whose value is not an
  // array leaves out empty, which also ends in the defaults below.
  if (!theme_park_file.is_object() || !theme_park_file.contains("cityWalkCategories"))
    return default_city_walk_categories();
  const Json& entries = theme_park_file["cityWalkCategories"];
  // An id starts with a lowercase letter and has at most 32 characters from a-z, digits,
  // underscore or hyphen. The match runs after trimming and lowercasing, so " Historic " is
  // accepted as historic.
  static const std::regex id_pattern("[a-z][a-z0-9_-]{0,31}");
  std::vector<CityWalkCategory> out;
  std::set<std::string> seen;
  if (entries.is_array()) {
    for (std::size_t index = 0; index < entries.size(); ++index) {
      const Json& entry = entries[index];
      if (!entry.is_object()) continue;
      // Only an explicit boolean false disables an entry; the text "false" or the number 0 keeps
      // it.
      if (const auto enabled = entry.find("enabled");
          enabled != entry.end() && enabled->is_boolean() && !*enabled)
        continue;
      CityWalkCategory category;
      category.id = ascii_lower(trim(member_text(entry, "id", "")));
      category.kind = ascii_lower(trim(member_text(entry, "kind", "city")));
      // Only the first valid entry with a given id is kept, even when a later duplicate has a
      // lower order.
      if (!std::regex_match(category.id, id_pattern) || seen.count(category.id) ||
          (category.kind != "city" && category.kind != "theme_park"))
        continue;
      seen.insert(category.id);
      // The label defaults to the id; after trimming, truncate_chars caps the label at 40 and the
      // icon at 8.
      category.label = truncate_chars(trim(member_text(entry, "label", category.id)), 40);
      category.icon = truncate_chars(trim(member_text(entry, "icon", "📍")), 8);
      const auto order = entry.find("order");
      const auto number = order == entry.end() ? std::nullopt : whole_number(*order);
      // Without a usable order, the raw array index times ten is used, and skipped entries still
      // count: the entry at index 2 gets 20.
      category.order = number.value_or(static_cast<long long>(index) * 10);
      out.push_back(std::move(category));
    }
  }
  if (out.empty()) return default_city_walk_categories();
  // Equal orders fall back to id, so index-derived orders that collide with explicit ones still
  // sort the same way every time.
  std::sort(out.begin(), out.end(), [](const CityWalkCategory& a, const CityWalkCategory& b) {
    return a.order != b.order ? a.order < b.order : a.id < b.id;
  });
  return out;
}

Json city_walk_category_totals(const std::vector<CityWalkCategory>& categories,
                               const Json& cities) {
  Json totals = Json::object();
  // Only city-kind categories get a counter, starting at 0, so they appear even with no cities;
  // theme_park categories are left out.
  for (const auto& category : categories)
    if (category.kind == "city") totals[category.id] = 0;
  for (const auto& [key, city] : object_or_empty(cities).items()) {
    if (!city.is_object()) continue;
    // A city whose category has no counter, either unknown or of theme_park kind, is counted
    // nowhere.
    const auto counter = totals.find(city_category(city));
    if (counter != totals.end()) *counter = counter->get<long long>() + 1;
  }
  return totals;
}

Json city_walk_availability(const Json& cities, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  Json out = Json::object();
  for (const auto& [key, city] : object_or_empty(cities).items()) {
    const Json& record = object_or_empty(city);
    const auto tz = record.find("tz");
    // A missing or non-numeric tz counts as UTC. The value is clamped to the range -12 to 14
    // hours, and the clamped value is the one reported.
    double offset = tz != record.end() && tz->is_number() ? tz->get<double>() : 0.0;
    offset = std::clamp(offset, -12.0, 14.0);
    // Local time is UTC plus the offset rounded to whole seconds: tz 5.5 adds 19800 s, so 20:00
    // UTC reads as 01:30 on the next date.
    const auto local =
        floor<seconds>(now) + seconds(static_cast<long long>(std::llround(offset * 3600)));
    // Flooring to days also rounds down before the epoch, so the time of day left in clock is
    // never negative.
    const auto day = floor<days>(local);
    const year_month_day date{day};
    const hh_mm_ss clock{local - day};
    char iso[16];
    std::snprintf(iso, sizeof iso, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    // The name falls back to the city key. A city that is not an object still gets an entry built
    // entirely from defaults.
    out[key] = Json{{"name", member_text(record, "name", key)},
                    {"label", member_text(record, "label", "")},
                    {"category", city_category(record)},
                    {"countryCode", member_text(record, "countryCode", "")},
                    {"tz", offset},
                    {"localHour", clock.hours().count()},
                    {"localMinute", clock.minutes().count()},
                    {"localDate", iso},
                    {"hotspotCount", hotspot_count(record)}};
  }
  return out;
}

Json city_walk_city_list(const Json& cities) {
  Json out = Json::array();
  for (const auto& [key, city] : object_or_empty(cities).items()) {
    const Json& record = object_or_empty(city);
    // Unlike the availability answer, tz is passed through as stored, unclamped and of any JSON
    // type, with 0 when absent, and the count key is spelled hotspot_count.
    out.push_back(Json{{"key", key},
                       {"name", member_text(record, "name", key)},
                       {"label", member_text(record, "label", "")},
                       {"category", city_category(record)},
                       {"countryCode", member_text(record, "countryCode", "")},
                       {"tz", record.value("tz", Json(0))},
                       {"hotspot_count", hotspot_count(record)}});
  }
  return out;
}

Json city_walk_region(const Json& cities) {
  Json out = Json::object();
  for (const auto& [key, city] : object_or_empty(cities).items()) {
    const Json& record = object_or_empty(city);
    // The same fields as the city list without the hotspot count, keyed by city key instead of
    // held in an array.
    out[key] = Json{{"name", member_text(record, "name", key)},
                    {"label", member_text(record, "label", "")},
                    {"category", city_category(record)},
                    {"countryCode", member_text(record, "countryCode", "")},
                    {"tz", record.value("tz", Json(0))}};
  }
  return out;
}

const Json& SPEED_PRESETS() {
  // Speeds are metres per second, and each name carries the km/h equivalent: 5.0 × 3.6 = 18 and
  // 10.0 × 3.6 = 36.
  static const Json presets = Json::array({
      {{"name", "預設 18km/h"}, {"speed", 5.0}, {"icon", "🏃"}},
      {{"name", "慢走 5km/h"}, {"speed", 1.4}, {"icon", "🚶"}},
      {{"name", "快走 9km/h"}, {"speed", 2.5}, {"icon", "\U0001F6B6\u200D\u2642\uFE0F"}},
      {{"name", "單車 36km/h"}, {"speed", 10.0}, {"icon", "🚴"}},
      {{"name", "飛速 65km/h"}, {"speed", 18.0}, {"icon", "⚡"}},
  });
  return presets;
}

const Json& EVENT_ROUTE_PRESETS() {
  // Built once from parallel arrays, where rows[i] pairs with minutes[i], so both must keep the
  // same length and order. Every preset uses speed 5.0.
  static const Json presets = [] {
    Json out = Json::array();
    const std::pair<const char*, const char*> rows[] = {
        {"quick", "🚀 預設 18km/h 15 min"}, {"half", "🌱 半場 30 min"},
        {"cday_hour", "🎉 活動 60 min"},    {"cday_90", "🌸 活動 90 min"},
        {"step_10k", "👟 10k 步路線"},      {"epic_2h", "⏰ 史詩 2 小時"}};
    const int minutes[] = {15, 30, 60, 90, 90, 120};
    for (std::size_t i = 0; i < std::size(rows); ++i)
      out.push_back(Json{{"key", rows[i].first},
                         {"label", rows[i].second},
                         {"duration_min", minutes[i]},
                         {"speed", 5.0}});
    return out;
  }();
  return presets;
}

const std::vector<std::string> _WATER_KEYWORDS_ROUTE{
    "水",    "海",   "湖",     "河",    "港",    "洋",        "灣",
    "浦",    "Bay",  "Sea",    "Lake",  "River", "Harbor",    "Harbour",
    "Ocean", "Pier", "Marine", "Beach", "Coast", "Waterfront"};

bool _is_watery(const std::string& name) {
  // Only ASCII is lowercased, so the English words match case-insensitively and the others
  // exactly. Because this is a substring match, "Seattle" contains "sea" and counts as watery.
  const std::string lower = ascii_lower(name);
  return std::any_of(
      _WATER_KEYWORDS_ROUTE.begin(), _WATER_KEYWORDS_ROUTE.end(),
      [&](const std::string& word) { return lower.find(ascii_lower(word)) != std::string::npos; });
}

Json _generate_event_route(const Json& cities, const std::string& city_key, long long duration_min,
                           double speed, bool loop, RandomSource& random) {
  // The key must name an entry in an object table; otherwise the thrown message carries the
  // requested key.
  const auto it = cities.is_object() ? cities.find(city_key) : cities.end();
  if (!cities.is_object() || it == cities.end())
    throw UnknownCityError("未知的城市 city_key: " + city_key);
  const Json& city = object_or_empty(*it);

  const std::vector<EventHotspot> all = event_hotspots(city);
  std::vector<EventHotspot> dry;
  for (const auto& h : all)
    if (!_is_watery(h.name)) dry.push_back(h);
  // Water-named hotspots are dropped only when at least three others remain; otherwise every valid
  // hotspot is used.
  if (dry.size() < 3) dry = all;

  // An absurd speed still gives a whole number of metres (beyond any city).
  const double product =
      std::min(static_cast<double>(duration_min) * 60.0 * speed, EVENT_ROUTE_MAX_TARGET_M);
  // The target never falls below EVENT_ROUTE_MIN_TARGET_M. 15 min at 5 m/s gives 4500 m, while 0
  // minutes, a negative speed or a NaN speed gives 200.
  const double target =
      std::max(EVENT_ROUTE_MIN_TARGET_M, std::isfinite(product) ? std::trunc(product) : 0.0);

  // The first shuffled hotspot becomes the start, so the start is random.
  random.shuffle(dry);
  std::vector<EventHotspot> chosen;
  double accumulated = 0;
  if (!dry.empty()) chosen.push_back(dry.front());
  // Identity is by JSON content, so duplicate hotspot arrays count as one and only one of them can
  // be chosen.
  auto is_chosen = [&](const EventHotspot& h) {
    return std::any_of(chosen.begin(), chosen.end(),
                       [&](const EventHotspot& c) { return *c.raw == *h.raw; });
  };
  // Each step measures every unchosen hotspot from the last stop, sorts by distance and picks at
  // random among the nearest three. The walk ends when the summed legs reach target or hotspots
  // run out, so a small city can give a shorter route.
  while (!chosen.empty() && accumulated < target) {
    std::vector<std::pair<double, const EventHotspot*>> remaining;
    for (const auto& h : dry)
      if (!is_chosen(h)) remaining.emplace_back(distance(chosen.back(), h), &h);
    if (remaining.empty()) break;
    std::stable_sort(remaining.begin(), remaining.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto pick = static_cast<std::size_t>(
        random.integer(0, static_cast<long long>(std::min<std::size_t>(3, remaining.size())) - 1));
    accumulated += remaining[pick].first;
    chosen.push_back(*remaining[pick].second);
  }
  // A loop needs at least three stops; with two, returning to the start would only retrace the
  // single leg.
  if (loop && chosen.size() > 2) {
    accumulated += distance(chosen.back(), chosen.front());
    chosen.push_back(chosen.front());
  }

  Json points = Json::array();
  std::vector<std::pair<double, double>> dense;
  for (std::size_t i = 0; i + 1 < chosen.size(); ++i) {
    const EventHotspot& a = chosen[i];
    const EventHotspot& b = chosen[i + 1];
    // Each leg splits into floor(distance / step) pieces, at least one. A 350 m leg gives points
    // at t = 0, 1/3 and 2/3, and the next leg supplies the endpoint.
    const auto steps =
        std::max<long long>(1, static_cast<long long>(distance(a, b) / EVENT_ROUTE_STEP_M));
    for (long long s = 0; s < steps; ++s) {
      const double t = static_cast<double>(s) / static_cast<double>(steps);
      // Each interpolated coordinate gets independent jitter of up to EVENT_ROUTE_JITTER_DEG
      // degrees, about a metre in latitude.
      const double lat = a.lat + (b.lat - a.lat) * t +
                         random.uniform(-EVENT_ROUTE_JITTER_DEG, EVENT_ROUTE_JITTER_DEG);
      const double lng = a.lng + (b.lng - a.lng) * t +
                         random.uniform(-EVENT_ROUTE_JITTER_DEG, EVENT_ROUTE_JITTER_DEG);
      dense.emplace_back(lat, lng);
    }
  }
  // The final stop is appended unjittered. With a single stop, the route is one point with
  // distance 0.
  if (!chosen.empty()) dense.emplace_back(chosen.back().lat, chosen.back().lng);
  // The reported distance is measured along the jittered dense points, not along the straight legs
  // between stops.
  double total = 0;
  for (std::size_t i = 0; i < dense.size(); ++i) {
    if (i > 0)
      total +=
          haversine_m(dense[i - 1].first, dense[i - 1].second, dense[i].first, dense[i].second);
    points.push_back(Json{{"lat", dense[i].first}, {"lng", dense[i].second}});
  }

  Json names = Json::array();
  for (const auto& h : chosen)
    if (!h.name.empty()) names.push_back(h.name);
  const std::string name = member_text(city, "name", city_key);
  // The estimate divides by a speed of at least 0.1 m/s and rounds half to even to one decimal:
  // 4500 m at 5 m/s gives 15.0 min.
  return Json{{"name", name + " 活動 " + std::to_string(duration_min) + "min"},
              {"city", name},
              {"city_key", city_key},
              {"hotspot_names", std::move(names)},
              {"total_distance_m", static_cast<long long>(round_half_even(total))},
              {"duration_est_min", round_half_even(total / std::max(0.1, speed) / 60.0, 1)},
              {"loop", loop},
              {"speed", speed},
              {"points", std::move(points)},
              {"target_m", static_cast<long long>(target)}};
}

}  // namespace tarvolo
