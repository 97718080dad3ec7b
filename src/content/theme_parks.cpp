/*
 * Turns a park's JSON footpath network into a closed walking loop, and also supplies the catalog
 * loader and the same-day calendar rule. _park_network_route first reads and checks the network
 * (read_network), then picks spread-out anchor nodes (choose_anchors). It orders the anchors into
 * a tour that returns to its start (visiting_order), joins each pair of consecutive anchors with a
 * Dijkstra shortest path over edge lengths measured once, and resamples the joined polyline at a
 * fixed spacing. Every random choice goes through the caller's ParkPick, so a scripted pick
 * reproduces a route exactly.
 */
#include "content/theme_parks.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <mutex>
#include <queue>
#include <random>
#include <sstream>

#include "common/geo.h"
#include "common/json_values.h"

namespace tarvolo {
namespace {

// When the last resampled point lands within this many metres of the first, it is replaced by the
// first point rather than adding a near-duplicate closing point.
constexpr double CLOSING_SNAP_M = 10.0;
// Bounds that _resample_closed_route accepts for its spacing; PARK_ROUTE_SPACING_M (70) lies
// between them.
constexpr double MIN_SPACING_M = 35.0;
constexpr double MAX_SPACING_M = 200.0;
// The closing point counts, so at 70 m spacing a loop of fewer than ten points covers only about
// 630 m or less.
constexpr std::size_t MIN_LOOP_POINTS = 10;
// park_anchor_count clamps its result between these two values.
constexpr std::size_t MAX_ANCHORS = 8;
constexpr std::size_t MIN_ANCHORS = 4;

double distance(const ParkPoint& a, const ParkPoint& b) {
  return haversine_m(a.lat, a.lng, b.lat, b.lng);
}

// Rounds to 7 decimal places: 25.03301234 becomes 250330123.4 after scaling, rounds to 250330123,
// and ends as 25.0330123.
double round7(double value) { return std::round(value * 1e7) / 1e7; }

// Seconds since the epoch shifted by `offset_hours`, split into day and second of day.
struct LocalTime {
  long long day;
  double second_of_day;
};

// Uses floor division, so a negative shifted time still gets a second of day in [0, 86400): -3600
// s gives day -1 and second 82800.
LocalTime local_time(std::chrono::system_clock::time_point now, double offset_hours) {
  const double seconds =
      std::chrono::duration<double>(now.time_since_epoch()).count() + offset_hours * 3600.0;
  const double day = std::floor(seconds / 86400.0);
  return {static_cast<long long>(day), seconds - day * 86400.0};
}

// A node's coordinates: the first two elements as numbers.
ParkPoint read_node(const Json& node) {
  if (!node.is_array() || node.size() < 2) throw ParkRouteError("遊樂園步行節點格式錯誤");
  const auto lat = json_number(&node[0]);
  const auto lng = json_number(&node[1]);
  // Throws when json_number yields nothing for either coordinate.
  if (!lat || !lng) throw ParkRouteError("遊樂園步行節點格式錯誤");
  // NaN fails both comparisons and lands here too.
  if (!(*lat >= -90.0 && *lat <= 90.0 && *lng >= -180.0 && *lng <= 180.0))
    throw ParkRouteError("遊樂園步行節點超出座標範圍");
  return {*lat, *lng};
}

// An edge end as a whole number: numbers are truncated, texts must be integers.
std::optional<double> edge_index(const Json& value) {
  // Booleans count as 0 and 1, so true names node 1.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) {
    const double v = value.get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    // Truncates toward zero: 2.9 gives 2. -0.5 gives -0.0, which compares equal to 0 and so names
    // node 0.
    return std::trunc(v);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // Strings may have surrounding white space, an optional sign and then ASCII digits only: " 12 "
  // gives 12, while "1.5", "1e3" or "+" give nothing.
  std::size_t begin = text.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string::npos) return std::nullopt;
  std::size_t end = text.find_last_not_of(" \t\n\r\f\v") + 1;
  std::size_t pos = begin;
  if (text[pos] == '+' || text[pos] == '-') ++pos;
  if (pos == end) return std::nullopt;
  for (std::size_t i = pos; i < end; ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  try {
    return std::stod(text.substr(begin, end - begin));
  } catch (const std::out_of_range&) {
    // Reached only for digit strings too long for a double; read_network's range check rejects the
    // infinite result.
    return text[begin] == '-' ? -HUGE_VAL : HUGE_VAL;  // an index no network has
  }
}

// Each neighbour entry with the length of its edge, measured once per loop.
using WeightedAdjacency = std::vector<std::vector<std::pair<std::size_t, double>>>;

// Lengths are measured per directed adjacency entry, once per route, so every anchor-to-anchor
// search reuses them. An edge stored both ways is measured twice, and duplicate edges keep
// duplicate entries.
WeightedAdjacency weigh(const std::vector<ParkPoint>& nodes,
                        const std::vector<std::vector<std::size_t>>& adjacency) {
  WeightedAdjacency weighted(adjacency.size());
  for (std::size_t i = 0; i < adjacency.size(); ++i) {
    weighted[i].reserve(adjacency[i].size());
    for (std::size_t j : adjacency[i]) weighted[i].emplace_back(j, distance(nodes[i], nodes[j]));
  }
  return weighted;
}

// Dijkstra on a binary min-heap of (distance, node), stopping at the goal.
std::vector<std::size_t> shortest_path(const WeightedAdjacency& adjacency, std::size_t start,
                                       std::size_t goal) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> best(adjacency.size(), inf);
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> parent(adjacency.size(), none);
  using Entry = std::pair<double, std::size_t>;  // distance, then node index
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  best[start] = 0.0;
  heap.emplace(0.0, start);
  while (!heap.empty()) {
    const auto [dist, node] = heap.top();
    heap.pop();
    // When start equals goal, the loop stops at once and the path is the single node.
    if (node == goal) break;
    // A node pushed again with a shorter distance leaves its older entries in the heap; they are
    // skipped here.
    if (dist != best[node]) continue;  // stale
    for (const auto& [next, length] : adjacency[node]) {
      const double candidate = dist + length;
      if (candidate < best[next]) {
        best[next] = candidate;
        parent[next] = node;
        heap.emplace(candidate, next);
      }
    }
  }
  // The goal was never reached because it lies in another component.
  if (best[goal] == inf) return {};
  std::vector<std::size_t> path{goal};
  while (path.back() != start) path.push_back(parent[path.back()]);
  std::reverse(path.begin(), path.end());
  return path;
}

struct Network {
  std::vector<ParkPoint> nodes;
  std::vector<std::vector<std::size_t>> adjacency;
  // Nodes that no edge touches never appear here, so anchors are chosen only from nodes that have
  // edges.
  std::vector<std::size_t> graph_nodes;  // in order of first occurrence in an edge
};

Network read_network(const Json& park) {
  static const Json empty_object = Json::object();
  static const Json empty_array = Json::array();
  const Json* network = json_member(park, "walk_network");
  // A missing or wrongly typed network, node list or edge list is treated as empty, so it fails
  // the one check below with the same message as an unverified park.
  if (!network || !network->is_object()) network = &empty_object;
  const Json* nodes = json_member(*network, "nodes");
  const Json* edges = json_member(*network, "edges");
  if (!nodes || !nodes->is_array()) nodes = &empty_array;
  if (!edges || !edges->is_array()) edges = &empty_array;
  // Requires at least PARK_MIN_NETWORK_NODES (20) nodes, at least one edge and a truthy
  // verifiedBoundary.
  if (nodes->size() < PARK_MIN_NETWORK_NODES || edges->empty() ||
      !json_truthy(json_member(park, "verifiedBoundary")))
    throw ParkRouteError("此遊樂園尚未通過園區邊界與步行路網驗證");

  Network net;
  net.nodes.reserve(nodes->size());
  // Every node is read, even ones no edge uses, so any malformed node rejects the whole park.
  for (const auto& node : *nodes) net.nodes.push_back(read_node(node));
  const std::size_t count = net.nodes.size();
  net.adjacency.resize(count);
  std::vector<bool> seen(count, false);
  for (const auto& edge : *edges) {
    if (!edge.is_array() || edge.size() < 2) throw ParkRouteError("遊樂園步行路網格式錯誤");
    const auto i = edge_index(edge[0]);
    const auto j = edge_index(edge[1]);
    if (!i || !j) throw ParkRouteError("遊樂園步行路網格式錯誤");
    // Rejects self-loops and out-of-range ends while still in double, so the size_t casts below
    // are always in range.
    if (*i == *j || *i < 0 || *j < 0 || *i >= static_cast<double>(count) ||
        *j >= static_cast<double>(count))
      throw ParkRouteError("遊樂園步行路網含無效連線");
    const auto a = static_cast<std::size_t>(*i);
    const auto b = static_cast<std::size_t>(*j);
    // Edges are undirected; a repeated edge adds its entries again, which also counts toward the
    // degree check in choose_anchors.
    net.adjacency[a].push_back(b);
    net.adjacency[b].push_back(a);
    for (std::size_t n : {a, b}) {
      if (!seen[n]) {
        seen[n] = true;
        net.graph_nodes.push_back(n);
      }
    }
  }
  return net;
}

// Farthest-point style sampling with randomness. The first anchor is any graph node with at least
// two adjacency entries. Each later anchor is drawn from the nodes farthest from all anchors so
// far.
std::vector<std::size_t> choose_anchors(const Network& net, const ParkPick& pick) {
  std::vector<std::size_t> candidates;
  for (std::size_t n : net.graph_nodes)
    if (net.adjacency[n].size() >= 2) candidates.push_back(n);
  if (candidates.empty()) throw ParkRouteError("遊樂園步行路網沒有可用的循環起點");

  // Sized from every node, including nodes that no edge uses.
  const std::size_t wanted = park_anchor_count(net.nodes.size());
  std::vector<std::size_t> anchors{candidates[pick(candidates.size())]};
  // Distance of each node to its nearest anchor, updated with each new anchor.
  std::vector<double> nearest(net.nodes.size(), std::numeric_limits<double>::infinity());
  std::vector<bool> is_anchor(net.nodes.size(), false);
  struct Scored {
    double score;
    std::size_t node;
  };
  std::vector<Scored> scored;
  while (anchors.size() < wanted) {
    const std::size_t latest = anchors.back();
    // Only the newest anchor is still unmarked at this point, so marking it here keeps every
    // chosen anchor out of the scoring.
    is_anchor[latest] = true;
    scored.clear();
    for (std::size_t n : net.graph_nodes) {
      if (is_anchor[n]) continue;
      // Folding in only the newest anchor keeps nearest[n] the minimum over all anchors, since
      // earlier rounds already folded in the rest.
      nearest[n] = std::min(nearest[n], distance(net.nodes[n], net.nodes[latest]));
      scored.push_back({nearest[n], n});
    }
    // Every graph node is already an anchor, so fewer anchors than wanted are returned.
    if (scored.empty()) break;
    // The top five percent, but at least three and never more than remain: 100 scored nodes give
    // 5, 40 give 3, and 2 give 2.
    const std::size_t broad = std::min(scored.size(), std::max<std::size_t>(3, scored.size() / 20));
    // Largest score first; equal scores put the larger index first.
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(broad),
                      scored.end(), [](const Scored& a, const Scored& b) {
                        return a.score != b.score ? a.score > b.score : a.node > b.node;
                      });
    anchors.push_back(scored[pick(broad)].node);
  }
  return anchors;
}

// A randomized nearest-neighbour tour: a uniformly chosen start, then at each step a uniform pick
// among the up to three remaining anchors nearest the last one. Ties in distance are broken by
// index. Repeating the first anchor closes the tour, so k anchors give k+1 entries.
std::vector<std::size_t> visiting_order(const Network& net, std::vector<std::size_t> remaining,
                                        const ParkPick& pick) {
  std::vector<std::size_t> order;
  const std::size_t first_at = pick(remaining.size());
  order.push_back(remaining[first_at]);
  remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(first_at));
  while (!remaining.empty()) {
    const ParkPoint& last = net.nodes[order.back()];
    std::sort(remaining.begin(), remaining.end(), [&](std::size_t a, std::size_t b) {
      const double da = distance(last, net.nodes[a]);
      const double db = distance(last, net.nodes[b]);
      return da != db ? da < db : a < b;
    });
    const std::size_t chosen = pick(std::min<std::size_t>(3, remaining.size()));
    order.push_back(remaining[chosen]);
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(chosen));
  }
  order.push_back(order.front());
  return order;
}

}  // namespace

// An error while checking existence counts as a missing file and gives the empty catalog; text
// that is not valid JSON makes Json::parse throw.
Json _load_theme_parks(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return Json{{"categories", Json::object()}, {"parks", Json::array()}};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// Compares local day numbers. When the offsets differ by more than an hour, the park's local hour
// must also be from 2 up to 21. With user +8 and park +1 at 23:30 UTC, both are on the next day,
// but the park's hour is 0, so the result is false.
bool _is_same_day(double park_offset, double user_offset,
                  std::chrono::system_clock::time_point now) {
  const LocalTime user = local_time(now, user_offset);
  const LocalTime park = local_time(now, park_offset);
  if (user.day != park.day) return false;
  if (std::fabs(park_offset - user_offset) > 1.0) {
    const double hour = std::floor(park.second_of_day / 3600.0);
    return hour >= 2 && hour < 22;
  }
  return true;
}

std::optional<int> whole_hour_offset(const Json* value) {
  // Null and booleans are refused before json_number looks at them; a number is truncated toward
  // zero, so -3.5 gives -3 and 5.75 gives 5.
  if (!value || value->is_null() || value->is_boolean()) return std::nullopt;
  const auto number = json_number(value);
  // Beyond a day either way no calendar can agree; keep the cast defined.
  if (!number || !std::isfinite(*number) || std::fabs(*number) > 1e6) return std::nullopt;
  return static_cast<int>(std::trunc(*number));
}

// Unlike whole_hour_offset, fractional values such as 5.5 are kept as they are, and a string tz
// gives nothing.
std::optional<double> park_offset(const Json& park) {
  const Json* tz = json_member(park, "tz");
  if (!tz || tz->is_null()) return 0.0;
  if (!tz->is_number()) return std::nullopt;
  const double value = tz->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::vector<std::size_t> _shortest_park_path(const std::vector<ParkPoint>& nodes,
                                             const std::vector<std::vector<std::size_t>>& adjacency,
                                             std::size_t start, std::size_t goal) {
  return shortest_path(weigh(nodes, adjacency), start, goal);
}

// Carries `remaining`, the distance still owed to the next sample, across segment ends. Spacing 70
// over segments of 100 m and 50 m: a sample lands 70 m into the first, 30 m are left so remaining
// becomes 40, then a sample lands 40 m into the second, and 60 are owed.
std::vector<ParkPoint> _resample_closed_route(const std::vector<ParkPoint>& points,
                                              double spacing) {
  if (points.size() < 2 || !(spacing >= MIN_SPACING_M && spacing <= MAX_SPACING_M))
    throw ParkRouteError("遊樂園路線取樣參數無效");
  std::vector<ParkPoint> out{points.front()};
  double remaining = spacing;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    ParkPoint a = points[i];
    const ParkPoint& b = points[i + 1];
    double d = distance(a, b);
    // The d > 0 test lets a zero-length segment from a repeated point pass without dividing by
    // zero.
    while (d >= remaining && d > 0) {
      const double t = remaining / d;
      // The fraction comes from haversine lengths but is applied linearly to latitude and
      // longitude, and the next distance is measured from the new point.
      a = {a.lat + (b.lat - a.lat) * t, a.lng + (b.lng - a.lng) * t};
      out.push_back(a);
      d = distance(a, b);
      remaining = spacing;
    }
    remaining -= d;
    // A segment that ended within a micrometre of a sample starts the next full spacing, not an
    // immediate extra sample.
    if (remaining <= 1e-6) remaining = spacing;
  }
  if (distance(out.back(), out.front()) < CLOSING_SNAP_M)
    out.back() = out.front();
  else
    out.push_back(out.front());
  // Rounding comes after the snap, so the closing point stays exactly equal to the first.
  for (auto& p : out) p = {round7(p.lat), round7(p.lng)};
  return out;
}

// Saving and restoring the rounding mode leaves later floating-point code in the thread
// unaffected. Worked examples: 100 nodes give 5; 20 nodes give 2.24, rounded to 2 and raised to 4;
// 400 nodes give 10, cut to 8.
std::size_t park_anchor_count(std::size_t node_count) {
  // Halves go to the even neighbour (81 nodes: 4.5 -> 4).
  const int saved = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double rounded = std::nearbyint(std::sqrt(static_cast<double>(node_count)) / 2.0);
  std::fesetround(saved);
  return std::min<std::size_t>(
      MAX_ANCHORS, std::max<std::size_t>(MIN_ANCHORS, static_cast<std::size_t>(rounded)));
}

std::vector<ParkPoint> _park_network_route(const Json& park, const ParkPick& pick) {
  const Network net = read_network(park);
  const std::vector<std::size_t> anchors = choose_anchors(net, pick);
  // With at least 20 nodes, at least four anchors are wanted, so this holds only when the edges
  // touch fewer than three nodes.
  if (anchors.size() < 3) throw ParkRouteError("遊樂園步行路網無法建立廣域路線");
  const std::vector<std::size_t> order = visiting_order(net, anchors, pick);

  const WeightedAdjacency weighted = weigh(net.nodes, net.adjacency);
  std::vector<ParkPoint> sequence;
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    const auto path = shortest_path(weighted, order[i], order[i + 1]);
    if (path.size() < 2) throw ParkRouteError("遊樂園步行路網無法形成安全循環");
    // Each leg after the first starts with the node that ended the leg before, so that node is
    // skipped.
    for (std::size_t k = i == 0 ? 0 : 1; k < path.size(); ++k)
      sequence.push_back(net.nodes[path[k]]);
  }
  auto loop = _resample_closed_route(sequence, PARK_ROUTE_SPACING_M);
  if (loop.size() < MIN_LOOP_POINTS) throw ParkRouteError("新生成的園內散步路線太短");
  return loop;
}

// The engine and mutex are shared by every copy of the returned function, so copies draw from one
// sequence and concurrent calls take turns.
ParkPick default_park_pick() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mutex = std::make_shared<std::mutex>();
  return [engine, mutex](std::size_t count) {
    std::lock_guard lock(*mutex);
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(*engine);
  };
}

}  // namespace tarvolo
