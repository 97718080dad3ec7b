/*
 * Checks the custom-walk planner and its parts. read_walk_loops and read_walk_speed turn any JSON
 * value into a usable loop count and speed. expanded_route_length counts the points a looped route
 * will hold, saturating instead of overflowing, and route_exceeds_limit compares that count with
 * the cap. expand_route builds the route. plan_custom_walk chains these after parsing the body's
 * text; on failure it reports a problem code, an error message and the count of points read, and
 * leaves the route empty.
 */
#include "engine/custom_walk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvolo {
namespace {

using tarvolo::Json;
// Saturation value for counts too large for 64 bits.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

// Numbers are floored and raised to at least 1, and values past 64 bits saturate at MAX. Strings
// count only as a trimmed run of digits with an optional '+', full-width digits included. Anything
// else gives 1, including '4.0', NaN and values of other types.
TEST(ReadWalkLoops, WholeNumberAtLeastOne) {
  const std::pair<Json, std::uint64_t> cases[] = {
      {3, 3},
      {0, 1},
      {-5, 1},
      {2.9, 2},
      {-0.5, 1},
      {0.99, 1},
      {1e12, 1000000000000},
      {1e300, MAX},
      {Json(MAX), MAX},
      {Json(std::numeric_limits<std::int64_t>::min()), 1},
      {Json("4"), 4},
      {Json(" \t4\n"), 4},
      {Json("+4"), 4},
      {Json("-4"), 1},
      {Json("００７"), 7},
      {Json("99999999999999999999999"), MAX},
      {Json("4.0"), 1},
      {Json("4 4"), 1},
      {Json("abc"), 1},
      {Json(""), 1},
      {Json("-"), 1},
      {true, 1},
      {false, 1},
      {nullptr, 1},
      {Json::array({3}), 1},
      {Json::object({{"n", 3}}), 1},
      {Json(std::nan("")), 1},
      {Json(HUGE_VAL), MAX},
      {Json(-HUGE_VAL), 1},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(read_walk_loops(&value), expected) << value.dump();
  // A missing value also gives 1.
  EXPECT_EQ(read_walk_loops(nullptr), 1u);
}

// Speed is clamped to [0.3, 30]. Missing or unreadable values give the default 5.0, and true reads
// as 1.0. NaN, whether numeric or from the text 'nan', lands on the lower bound 0.3 rather than on
// the default.
TEST(ReadWalkSpeed, DefaultAndLimits) {
  const std::pair<Json, double> cases[] = {{12.5, 12.5},
                                           {Json("7.5"), 7.5},
                                           {0.3, 0.3},
                                           {30, 30.0},
                                           {100, 30.0},
                                           {30.0001, 30.0},
                                           {0, 0.3},
                                           {-1, 0.3},
                                           {0.29, 0.3},
                                           {true, 1.0},
                                           {nullptr, 5.0},
                                           {Json("abc"), 5.0},
                                           {Json(""), 5.0},
                                           {Json::array(), 5.0},
                                           {Json::object(), 5.0},
                                           {Json("inf"), 30.0},
                                           {Json("-inf"), 0.3},
                                           {Json("nan"), 0.3},
                                           {Json("1e999"), 30.0},
                                           {Json(std::nan("")), 0.3}};
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(read_walk_speed(&value), expected) << value.dump();
  EXPECT_EQ(read_walk_speed(nullptr), 5.0);
}

// The length is n + (loops - 1) * (n - 1), since each repeat skips the shared first point: 3
// points and 3 loops give 3 + 2 * 2 = 7. With MAX / 2 loops of 3 points the sum is exactly MAX;
// one more loop saturates.
TEST(ExpandedRouteLength, CountsWithoutOverflow) {
  EXPECT_EQ(expanded_route_length(3, 1), 3u);
  EXPECT_EQ(expanded_route_length(3, 3), 7u);
  EXPECT_EQ(expanded_route_length(4, 2), 7u);
  EXPECT_EQ(expanded_route_length(2, 1000000000000), 1000000000001u);
  EXPECT_EQ(expanded_route_length(1, MAX), 1u);
  // An empty route stays empty whatever the loop count.
  EXPECT_EQ(expanded_route_length(0, 5), 0u);
  EXPECT_EQ(expanded_route_length(2, MAX), MAX);
  EXPECT_EQ(expanded_route_length(3, MAX / 2 + 1), MAX);
  EXPECT_EQ(expanded_route_length(3, MAX / 2), MAX);  // exactly, no saturation
  EXPECT_EQ(expanded_route_length(3, MAX / 2 - 1), MAX - 2);
  EXPECT_EQ(expanded_route_length(std::numeric_limits<std::size_t>::max(), 2), MAX);
}

// The cap of 50,000 points is inclusive: 2 points and 49,999 loops make 2 + 49,998 = 50,000 and
// pass. A third argument replaces the cap, so 5 points and 3 loops make 13, which is over 12.
TEST(ExpandedRouteLength, LimitIncluded) {
  EXPECT_FALSE(route_exceeds_limit(50000, 1));
  EXPECT_TRUE(route_exceeds_limit(50001, 1));
  EXPECT_FALSE(route_exceeds_limit(2, 49999));  // 50000 points
  EXPECT_TRUE(route_exceeds_limit(2, 50000));
  EXPECT_TRUE(route_exceeds_limit(3, 1000000000000));
  EXPECT_TRUE(route_exceeds_limit(2, MAX));
  EXPECT_FALSE(route_exceeds_limit(5, 2, 9));
  EXPECT_TRUE(route_exceeds_limit(5, 3, 12));
}

// Encodes latitudes 0, 1 and 2 as A, B and C so routes read as short strings.
std::string letters(const std::vector<Coordinates>& route) {
  std::string out;
  for (const Coordinates& c : route) out.push_back(static_cast<char>('A' + c.lat));
  return out;
}

TEST(ExpandRoute, RepeatsWithoutTheFirstPoint) {
  const std::vector<Coordinates> abc = {{0, 0}, {1, 0}, {2, 0}};
  const std::vector<Coordinates> abca = {{0, 0}, {1, 0}, {2, 0}, {0, 0}};
  EXPECT_EQ(letters(expand_route(abc, 1)), "ABC");
  // Every repeat appends the route without its first point: ABC, then BC, then BC. A route that
  // already ends on its start, like ABCA, therefore closes each lap.
  EXPECT_EQ(letters(expand_route(abc, 3)), "ABCBCBC");
  EXPECT_EQ(letters(expand_route(abca, 2)), "ABCABCA");
  EXPECT_EQ(expand_route(abc, 3).size(), expanded_route_length(3, 3));
  // Over the cap the call throws std::length_error; the third argument sets the cap, and 7 points
  // fit exactly into 7.
  EXPECT_THROW((void)expand_route(abc, 1000000000000), std::length_error);
  EXPECT_THROW((void)expand_route(abc, 3, 6), std::length_error);
  EXPECT_EQ(expand_route(abc, 3, 7).size(), 7u);
}

TEST(PlanCustomWalk, PastedListWithLoopsAndSpeed) {
  const Json body = {{"text", "起點 25.0330, 121.5654\n25.0340,121.5660\n25.0350 ，121.5670"},
                     {"loops", 3},
                     {"speed", "8"}};
  // Label words and a full-width comma are skipped. 3 points and 3 loops give 7 points, where
  // index 3 is the second point of the first repeat and index 6 is the last point. The speed
  // arrives as the string "8".
  const CustomWalkPlan plan = plan_custom_walk(body);
  ASSERT_EQ(plan.problem, CustomWalkProblem::none) << plan.error;
  EXPECT_EQ(plan.count, 3u);
  EXPECT_EQ(plan.loops, 3u);
  EXPECT_EQ(plan.speed, 8.0);
  ASSERT_EQ(plan.route.size(), 7u);
  EXPECT_EQ(plan.route[3].lat, 25.034);
  EXPECT_EQ(plan.route[6].lng, 121.567);
}

TEST(PlanCustomWalk, LoopsAndSpeedFallBack) {
  const std::string text = "25,121\n24,120";
  const std::tuple<Json, std::uint64_t, double> cases[] = {
      {Json{{"text", text}, {"loops", 0}}, 1, 5.0},
      {Json{{"text", text}, {"loops", "abc"}}, 1, 5.0},
      {Json{{"text", text}, {"speed", 100}}, 1, 30.0},
      {Json{{"text", text}, {"speed", nullptr}}, 1, 5.0},
      {Json{{"text", text}, {"loops", " 2 "}, {"speed", 0.1}}, 2, 0.3},
  };
  // Loops and speed fall back just as their readers do, and the route length follows from 2 points
  // and the loops read.
  for (const auto& [body, loops, speed] : cases) {
    const CustomWalkPlan plan = plan_custom_walk(body);
    ASSERT_EQ(plan.problem, CustomWalkProblem::none) << body.dump();
    EXPECT_EQ(plan.loops, loops) << body.dump();
    EXPECT_EQ(plan.speed, speed) << body.dump();
    EXPECT_EQ(plan.route.size(), expanded_route_length(2, loops));
  }
}

// count is the number of points after adjacent repeats merge, so three lines that differ by 1e-8
// count as 1; a null text, a missing text, or a body that is not an object counts 0 rather than
// being a type error.
TEST(PlanCustomWalk, TooFewPointsCountsWhatWasRead) {
  const std::pair<Json, std::size_t> cases[] = {
      {Json{{"text", "25.0330, 121.5654"}}, 1},
      {Json{{"text", "25,121\n25,121\n25.00000001,121"}}, 1},  // adjacent repeats
      {Json{{"text", "999,999 25.033°N, 121.565°E"}}, 0},
      {Json{{"text", ""}}, 0},
      {Json{{"text", nullptr}}, 0},
      {Json::object(), 0},
      {Json::array(), 0},
  };
  for (const auto& [body, count] : cases) {
    const CustomWalkPlan plan = plan_custom_walk(body);
    EXPECT_EQ(plan.problem, CustomWalkProblem::too_few_points) << body.dump();
    EXPECT_EQ(plan.count, count) << body.dump();
    EXPECT_EQ(plan.error, "至少需要 2 個座標，實際解析到 " + std::to_string(count) + " 個");
    EXPECT_TRUE(plan.route.empty());
  }
}

// The loop count is checked through expanded_route_length before any route is built, and count and
// loops are still reported.
TEST(PlanCustomWalk, HugeLoopsRefusedBeforeBuilding) {
  const Json body = {{"text", "25,121 24,120 23,119"}, {"loops", 1000000000000}};
  const CustomWalkPlan plan = plan_custom_walk(body);
  EXPECT_EQ(plan.problem, CustomWalkProblem::too_many_waypoints);
  EXPECT_EQ(plan.error, "展開後的路徑點超過上限，單次最多 50,000 個路徑點，請減少座標或圈數。");
  EXPECT_EQ(plan.count, 3u);
  EXPECT_EQ(plan.loops, 1000000000000u);
  EXPECT_TRUE(plan.route.empty());

  // The largest route that fits is still built.
  const Json fits = {{"text", "25,121 24,120"}, {"loops", 49999}};
  const CustomWalkPlan ok = plan_custom_walk(fits);
  EXPECT_EQ(ok.problem, CustomWalkProblem::none);
  EXPECT_EQ(ok.route.size(), 50000u);
}

// A text value that is present but not a string, null excepted, is its own problem.
TEST(PlanCustomWalk, TextMustBeText) {
  for (const Json& text :
       {Json(25), Json(true), Json::array({"25,121", "24,120"}), Json::object()}) {
    const CustomWalkPlan plan = plan_custom_walk(Json{{"text", text}});
    EXPECT_EQ(plan.problem, CustomWalkProblem::text_not_string) << text.dump();
    EXPECT_EQ(plan.error, "text 必須是文字。");
  }
}

}  // namespace
}  // namespace tarvolo
