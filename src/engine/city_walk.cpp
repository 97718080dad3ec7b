/*
 * Holds the table of curated cities and builds long random walks from it. The table is parsed from
 * JSON, installed behind a mutex as a shared immutable object, and handed out by CITY_WALK_AREAS.
 * generate_city_walk takes a city's valid hotspots and keeps a random subset, in file order or
 * reversed. It joins consecutive hotspots with legs from _segment_points. When the outbound route
 * is shorter than CITY_WALK_TARGET_M, it walks back through the hotspots in reverse until the
 * shortfall is covered.
 */
#include "engine/city_walk.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>

#include "common/console.h"
#include "common/geo.h"
#include "common/rounding.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;

// g_areas stays null until the table is installed. Readers take a copy of the pointer, so a later
// install leaves a table already handed out intact.
std::mutex g_areas_mutex;
std::shared_ptr<const Json> g_areas;

// NaN and infinite values are rejected here so they never reach the range checks.
bool finite_number(const Json& value) {
  return value.is_number() && std::isfinite(value.get<double>());
}

double distance_m(const Coordinates& a, const Coordinates& b) {
  return haversine_m(a.lat, a.lng, b.lat, b.lng);
}

Coordinates lerp(const Coordinates& a, const Coordinates& b, double t) {
  return {a.lat + (b.lat - a.lat) * t, a.lng + (b.lng - a.lng) * t};
}

struct Jitter {
  RandomSource& random;
  double limit;
  // Each coordinate moves independently by a uniform offset of at most limit degrees.
  Coordinates operator()(Coordinates p) const {
    p.lat += random.uniform(-limit, limit);
    p.lng += random.uniform(-limit, limit);
    return p;
  }
};

// Straight-line points from `from` towards `to` at t = k / (count + 1), jittered.
void add_run(std::vector<Coordinates>& out, const Coordinates& from, const Coordinates& to,
             int count, const Jitter& jitter) {
  // Endpoints are excluded: count 3 gives t = 0.25, 0.5 and 0.75.
  for (int k = 1; k <= count; ++k)
    out.push_back(jitter(lerp(from, to, static_cast<double>(k) / (count + 1))));
}

enum class LegShape { straight, s_curve, detour, loop };

LegShape draw_shape(RandomSource& random) {
  // Weights 25 : 30 : 30 : 15.
  const double w = random.unit() * 100.0;
  // w lies in [0, 100), so for example 40 falls in the second band and gives s_curve.
  if (w < 25) return LegShape::straight;
  if (w < 55) return LegShape::s_curve;
  if (w < 85) return LegShape::detour;
  return LegShape::loop;
}

std::string display_name(const Json& city, const std::string& key) {
  if (const auto it = city.find("name");
      it != city.end() && it->is_string() && !it->get<std::string>().empty())
    return it->get<std::string>();
  return key;
}

CityWalkResult failure(std::string message) {
  return CityWalkResult{std::nullopt, std::move(message)};
}

}  // namespace

Json _load_city_walk_areas(const std::filesystem::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    Json table = Json::parse(text.str());
    if (!table.is_object()) throw std::runtime_error("the top level is not an object");
    return table;
  } catch (const std::exception& e) {
    console_line(std::string("[device_manager] ⚠️ 無法載入 city_walk_areas.json: ") +
                 e.what());
    return Json::object();
  }
}

void install_city_walk_areas(Json table) {
  // A non-object becomes an empty object, so readers can always treat the table as an object. The
  // pointer is built before locking to keep the lock short.
  auto shared = std::make_shared<const Json>(table.is_object() ? std::move(table) : Json::object());
  std::lock_guard lock(g_areas_mutex);
  g_areas = std::move(shared);
}

bool city_walk_areas_installed() {
  std::lock_guard lock(g_areas_mutex);
  return g_areas != nullptr;
}

std::shared_ptr<const Json> CITY_WALK_AREAS() {
  // Before any install, callers share this one empty object instead of getting null.
  static const auto empty = std::make_shared<const Json>(Json::object());
  std::lock_guard lock(g_areas_mutex);
  return g_areas ? g_areas : empty;
}

std::vector<CityWalkHotspot> city_walk_hotspots(const Json& city) {
  std::vector<CityWalkHotspot> out;
  const auto it = city.is_object() ? city.find("hotspots") : city.end();
  if (!city.is_object() || it == city.end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (const Json& h : *it) {
    // Entries that are not arrays of two finite numbers, or that fall outside valid latitude and
    // longitude, are dropped silently.
    if (!h.is_array() || h.size() < 2 || !finite_number(h[0]) || !finite_number(h[1])) continue;
    const double lat = h[0].get<double>(), lng = h[1].get<double>();
    if (lat < -90 || lat > 90 || lng < -180 || lng > 180) continue;
    out.push_back(
        {lat, lng, h.size() > 2 && h[2].is_string() ? h[2].get<std::string>() : std::string()});
  }
  return out;
}

std::vector<Coordinates> _segment_points(const Coordinates& a, const Coordinates& b,
                                         double wildness, RandomSource& random) {
  const double d = distance_m(a, b);
  // One point per 120 m, clamped to 3..15: 100 m gives 3, 600 m gives 5, and 3 km gives 15.
  const int m = static_cast<int>(std::clamp(std::floor(d / 120.0), 3.0, 15.0));
  const double dlat = b.lat - a.lat, dlng = b.lng - a.lng;
  // p is perpendicular to a→b in degree space, scaled to unit length; when a equals b it stays
  // zero and sideways offsets vanish.
  Coordinates p{-dlng, dlat};
  if (const double length = std::hypot(p.lat, p.lng); length > 0)
    p = {p.lat / length, p.lng / length};

  // Legs under 200 m are always straight and draw no shape number, which shifts every later draw
  // from the RandomSource.
  const LegShape shape = d < 200 ? LegShape::straight : draw_shape(random);
  // The cap d/1e6 keeps short legs from scattering: a 300 m leg gets 0.0003 degrees rather than
  // 0.0006.
  const Jitter jitter{random, std::min(0.0006 * wildness, d / 1000000.0)};
  std::vector<Coordinates> out;
  out.reserve(2 * m + 6);

  switch (shape) {
    case LegShape::straight:
      add_run(out, a, b, m, Jitter{random, std::min(0.0008 * wildness, d / 1000000.0)});
      break;
    case LegShape::s_curve: {
      // The amplitude is 100..300 m times wildness, converted to degrees. The bulge follows
      // sin(tπ), so it is zero at both ends and largest mid-leg, on the side s draws.
      const double amplitude = random.uniform(100, 300) * wildness / CITY_WALK_METERS_PER_DEGREE;
      const int s = random.side();
      for (int k = 1; k <= m; ++k) {
        const double t = static_cast<double>(k) / (m + 1);
        const double bulge = s * amplitude * std::sin(t * M_PI);
        out.push_back(jitter({a.lat + dlat * t + p.lat * bulge, a.lng + dlng * t + p.lng * bulge}));
      }
      break;
    }
    case LegShape::detour: {
      // The detour point sits sideways off the midpoint by at most half the leg's length; at least
      // two points run to it and two away from it.
      const double reach =
          std::min(random.uniform(200, 400) * wildness, d * 0.5) / CITY_WALK_METERS_PER_DEGREE;
      const int s = random.side();
      const Coordinates c{a.lat + dlat * 0.5 + s * p.lat * reach,
                          a.lng + dlng * 0.5 + s * p.lng * reach};
      const int h = std::max(2, m / 2);
      add_run(out, a, c, h, jitter);
      out.push_back(c);
      add_run(out, c, b, h, jitter);
      break;
    }
    case LegShape::loop: {
      // The loop circles the midpoint with 4..6 points at radius 80..180 m times wildness. It
      // starts at a random angle in direction r, and these points are not jittered.
      const double radius = random.uniform(80, 180) * wildness / CITY_WALK_METERS_PER_DEGREE;
      const Coordinates c = lerp(a, b, 0.5);
      const int h = std::max(2, m / 3);
      add_run(out, a, c, h, jitter);
      const auto n = random.integer(4, 6);
      const double start = random.unit() * 2 * M_PI;
      const int r = random.side();
      for (long long k = 0; k < n; ++k) {
        const double angle =
            start + r * (static_cast<double>(k) / static_cast<double>(n)) * 2 * M_PI;
        out.push_back({c.lat + radius * std::sin(angle), c.lng + radius * std::cos(angle)});
      }
      add_run(out, c, b, h, jitter);
      break;
    }
  }
  return out;
}

CityWalkResult generate_city_walk(const Json& areas, const std::string& city_key,
                                  RandomSource& random) {
  const auto it = areas.is_object() ? areas.find(city_key) : areas.end();
  // A missing, non-object or empty city record all give the same unknown-city error.
  if (!areas.is_object() || it == areas.end() || !it->is_object() || it->empty())
    return failure("未知的城市: " + city_key);
  const Json& city = *it;
  const std::string name = display_name(city, city_key);
  const std::vector<CityWalkHotspot> hotspots = city_walk_hotspots(city);
  if (hotspots.size() < 2) return failure(name + " 的散步節點不足");

  // A random subset, kept in file order.
  std::vector<std::size_t> kept(hotspots.size());
  std::iota(kept.begin(), kept.end(), 0);
  // With three or more hotspots, 65%..100% of them are kept, rounded half to even and at least 3;
  // for example, 10 hotspots with ratio 0.72 keep 7. A partial Fisher–Yates shuffle picks distinct
  // indices, and the sort restores file order. With exactly two hotspots, both are always kept.
  if (hotspots.size() >= 3) {
    const double ratio = random.uniform(0.65, 1.0);
    const auto total = static_cast<double>(hotspots.size());
    const auto keep =
        static_cast<std::size_t>(std::clamp(round_half_even(total * ratio), 3.0, total));
    for (std::size_t i = 0; i < keep; ++i)
      std::swap(kept[i], kept[static_cast<std::size_t>(random.integer(
                             static_cast<long long>(i), static_cast<long long>(kept.size()) - 1))]);
    kept.resize(keep);
    std::sort(kept.begin(), kept.end());
  }
  // Half the walks run through the order backwards.
  if (random.unit() < 0.5) std::reverse(kept.begin(), kept.end());

  auto at = [&](std::size_t index) {
    return Coordinates{hotspots[index].lat, hotspots[index].lng};
  };
  std::vector<Coordinates> route;
  // Each hotspot is followed by its leg's points; the last hotspot has no leg after it.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    route.push_back(at(kept[i]));
    if (i + 1 < kept.size()) {
      const auto leg = _segment_points(at(kept[i]), at(kept[i + 1]), 1.0, random);
      route.insert(route.end(), leg.begin(), leg.end());
    }
  }
  double outbound = 0;
  for (std::size_t i = 1; i < route.size(); ++i) outbound += distance_m(route[i - 1], route[i]);

  // The return starts at the last hotspot and adds each hotspot with up to 0.0008 degrees of
  // jitter, using wilder legs (1.4). The shortfall is measured in straight hotspot-to-hotspot
  // distance: an outbound of 30 km needs 6 km. It stops once that is covered or at the first
  // hotspot.
  if (outbound < CITY_WALK_TARGET_M) {
    const double needed = CITY_WALK_TARGET_M - outbound;
    double covered = 0;
    // Counting with r-- > 0 visits kept.size()-1 down to 0 without unsigned wrap-around.
    for (std::size_t r = kept.size(); r-- > 0;) {
      const Coordinates here = at(kept[r]);
      route.push_back(
          {here.lat + random.uniform(-0.0008, 0.0008), here.lng + random.uniform(-0.0008, 0.0008)});
      if (r == 0) break;
      const Coordinates next = at(kept[r - 1]);
      const auto leg = _segment_points(here, next, 1.4, random);
      route.insert(route.end(), leg.begin(), leg.end());
      covered += distance_m(here, next);
      if (covered >= needed) break;
    }
  }

  CityWalk walk;
  Coordinates sum{0, 0};
  double total_m = 0;
  // The centre is the plain mean of latitudes and longitudes; the total sums haversine distances
  // between consecutive points and is rounded half to even.
  for (std::size_t i = 0; i < route.size(); ++i) {
    sum.lat += route[i].lat;
    sum.lng += route[i].lng;
    if (i > 0) total_m += distance_m(route[i - 1], route[i]);
  }
  const auto count = static_cast<double>(route.size());
  walk.center = {sum.lat / count, sum.lng / count};
  walk.total_distance_m = static_cast<long long>(round_half_even(total_m));
  walk.points = std::move(route);

  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::string& label = hotspots[kept[i]].label;
    walk.hotspot_names.push_back(label);
    // Labels join in walking order, e.g. "A → B → C"; an unlabelled hotspot contributes an empty
    // name.
    walk.zone += (i ? " → " : "") + label;
  }
  const auto label_it = city.find("label");
  const bool has_label =
      label_it != city.end() && label_it->is_string() && !label_it->get<std::string>().empty();
  walk.city = name;
  // When the city has no non-empty label, the joined hotspot zone stands in.
  walk.zone_label = has_label ? label_it->get<std::string>() : walk.zone;
  walk.kept_hotspots = kept.size();
  walk.total_hotspots = hotspots.size();
  return CityWalkResult{std::move(walk), ""};
}

}  // namespace tarvolo
