/*
 * Turns a custom-walk request body into a plan. Loops and speed are read leniently and clamped,
 * the text is parsed into coordinates with adjacent repeats dropped, and the points are repeated
 * into a looped route. plan_custom_walk checks the point count and the expanded length before it
 * calls expand_route. Counts saturate at the top of the uint64 range, so an overflow cannot wrap
 * to a small value that would pass the limit.
 */
#include "engine/custom_walk.h"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/numbers.h"
#include "common/unicode_chars.h"
#include "engine/coord_parser.h"

namespace tarvolo {
namespace {

// The saturation ceiling for both loop counts and route lengths.
constexpr std::uint64_t MAX_LOOPS = std::numeric_limits<std::uint64_t>::max();

// A zero count still walks the route once.
std::uint64_t at_least_one(std::uint64_t value) { return value == 0 ? 1 : value; }

// An integer written in text: blanks around it, an optional sign, decimal
// digits of any script. Saturates at the top of the range.
std::optional<std::uint64_t> parse_integer_text(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  // Blanks are checked per decoded code point, because a Unicode space can span several bytes.
  while (begin < end) {
    const DecodedChar c = decode_utf8_at(text, begin);
    if (!is_unicode_white_space(c.code_point)) break;
    begin += c.length;
  }
  // Trailing blanks: scan forward and remember where the last non-blank ended.
  std::size_t pos = begin, content_end = begin;
  while (pos < end) {
    const DecodedChar c = decode_utf8_at(text, pos);
    pos += c.length;
    if (!is_unicode_white_space(c.code_point)) content_end = pos;
  }
  end = content_end;

  bool negative = false;
  // Only an ASCII '+' or '-' is taken as a sign.
  if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
    negative = text[begin] == '-';
    ++begin;
  }
  // Empty text, only blanks, or a lone sign give nullopt, which read_walk_loops turns into 1.
  if (begin == end) return std::nullopt;
  std::uint64_t value = 0;
  for (pos = begin; pos < end;) {
    const DecodedChar c = decode_utf8_at(text, pos);
    const int digit = decimal_digit_value(c.code_point);
    // Any non-digit rejects the whole text, including an inner blank or the point in "2.5".
    if (digit < 0) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(digit);
    // value * 10 + d fits only while value <= (MAX - d) / 10. Past that bound value becomes MAX
    // and stays there, because MAX is above every bound.
    value = value > (MAX_LOOPS - d) / 10 ? MAX_LOOPS : value * 10 + d;
    pos += c.length;
  }
  // Negative numbers, "-0" included, give 0; the caller raises that to 1.
  return negative ? 0 : value;
}

std::uint64_t loops_from_double(double value) {
  // NaN, negatives, -inf and anything below 1 give 1. For example, 0.9 gives 1 and 2.7 gives 2.
  if (std::isnan(value) || value < 1) return 1;
  // 2^64 is the first double beyond the range.
  if (value >= 18446744073709551616.0) return MAX_LOOPS;
  return static_cast<std::uint64_t>(value);  // cuts towards zero
}

}  // namespace

// An absent member comes in as null and gives 1.
std::uint64_t read_walk_loops(const Json* value) {
  if (!value) return 1;
  switch (value->type()) {
    case Json::value_t::number_unsigned:
      return at_least_one(value->get<std::uint64_t>());
    case Json::value_t::number_integer: {
      const auto n = value->get<std::int64_t>();
      return n < 1 ? 1 : static_cast<std::uint64_t>(n);
    }
    case Json::value_t::number_float:
      return loops_from_double(value->get<double>());
    case Json::value_t::boolean:
      return 1;  // true is 1, false is 0 and then raised to 1
    case Json::value_t::string:
      // " 12 " gives 12, "abc" gives 1 through value_or, and "0" gives 1 through at_least_one.
      return at_least_one(parse_integer_text(value->get_ref<const std::string&>()).value_or(1));
    default:
      return 1;
  }
}

double read_walk_speed(const Json* value) {
  const double speed = json_number(value).value_or(DEFAULT_WALK_SPEED_MPS);
  // NaN is tested first: comparisons with NaN are false, so it would pass both range checks.
  if (std::isnan(speed) || speed < MIN_WALK_SPEED_MPS) return MIN_WALK_SPEED_MPS;
  if (speed > MAX_WALK_SPEED_MPS) return MAX_WALK_SPEED_MPS;
  return speed;
}

// The first loop adds n points and each extra loop adds n - 1. For n = 3 and loops = 3 the length
// is 3 + 2 * 2 = 7. A single point gives 1 for any loop count, and loops = 0 counts as 1.
std::uint64_t expanded_route_length(std::size_t points, std::uint64_t loops) {
  if (points == 0) return 0;
  const std::uint64_t n = points;
  const std::uint64_t extra_loops = loops == 0 ? 0 : loops - 1;
  const std::uint64_t per_loop = n - 1;
  // extra * per_loop + n stays within range exactly when extra <= (MAX - n) / per_loop.
  if (per_loop != 0 && extra_loops > (MAX_LOOPS - n) / per_loop) return MAX_LOOPS;
  return n + extra_loops * per_loop;
}

bool route_exceeds_limit(std::size_t points, std::uint64_t loops, std::size_t limit) {
  return expanded_route_length(points, loops) > limit;
}

std::vector<Coordinates> expand_route(const std::vector<Coordinates>& points, std::uint64_t loops,
                                      std::size_t limit) {
  if (route_exceeds_limit(points.size(), loops, limit))
    throw std::length_error("route longer than " + std::to_string(limit) + " points");
  std::vector<Coordinates> route;
  // The length passed the limit check, and the limit is a size_t, so the cast keeps the value.
  route.reserve(static_cast<std::size_t>(expanded_route_length(points.size(), loops)));
  route.insert(route.end(), points.begin(), points.end());
  // Non-empty points keep begin() + 1 from passing end(); loops of 0 or 1 add nothing.
  for (std::uint64_t i = 1; i < loops && !points.empty(); ++i)
    route.insert(route.end(), points.begin() + 1, points.end());
  return route;
}

CustomWalkPlan plan_custom_walk(const Json& body) {
  CustomWalkPlan plan;
  // Loops and speed are read first, so the plan carries them even when a problem returns early.
  plan.loops = read_walk_loops(json_member(body, "loops"));
  plan.speed = read_walk_speed(json_member(body, "speed"));

  std::string_view text;
  // A missing or null text leaves the view empty, which parses to no points and ends in
  // too_few_points.
  if (const Json* value = json_member(body, "text"); value && !value->is_null()) {
    if (!value->is_string()) {
      plan.problem = CustomWalkProblem::text_not_string;
      plan.error = "text 必須是文字。";
      return plan;
    }
    text = value->get_ref<const std::string&>();
  }

  // The count is taken after dedupe, so "A A B" counts 2 points and "A A" counts 1.
  const std::vector<Coordinates> points = dedupe_adjacent(parse_coord_list(text));
  plan.count = points.size();
  if (points.size() < 2) {
    plan.problem = CustomWalkProblem::too_few_points;
    plan.error = "至少需要 2 個座標，實際解析到 " + std::to_string(points.size()) + " 個";
    return plan;
  }
  // This check runs first, so expand_route below is never reached with a route that would throw
  // length_error.
  if (route_exceeds_limit(points.size(), plan.loops)) {
    plan.problem = CustomWalkProblem::too_many_waypoints;
    plan.error = "展開後的路徑點超過上限，單次最多 " +
                 format_thousands(static_cast<long long>(MAX_WALK_POINTS)) +
                 " 個路徑點，請減少座標或圈數。";
    return plan;
  }
  plan.route = expand_route(points, plan.loops);
  return plan;
}

}  // namespace tarvolo
