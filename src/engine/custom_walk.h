#pragma once
// The pure steps of walking a pasted coordinate list: reading the request,
// refusing what cannot be walked and laying out the looped route.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json_values.h"
#include "engine/walk_limits.h"

namespace tarvolo {

// `loops` as a whole number, at least 1. JSON integers as they are, fractions
// cut towards zero, texts holding an integer by their value, booleans as 1/0;
// anything else counts as 1. Values beyond the range saturate.
[[nodiscard]] std::uint64_t read_walk_loops(const Json* value);

// `speed` limited to the walk range; absent, null or unreadable gives the
// default, not-a-number the minimum.
[[nodiscard]] double read_walk_speed(const Json* value);

// Length of the route `points` long walked `loops` times; saturates instead
// of overflowing.
[[nodiscard]] std::uint64_t expanded_route_length(std::size_t points, std::uint64_t loops);

// Whether that route would hold more than `limit` points, decided without building it.
[[nodiscard]] bool route_exceeds_limit(std::size_t points, std::uint64_t loops,
                                       std::size_t limit = MAX_WALK_POINTS);

// The points once, then loops - 1 more times without their first point:
// A B C, 3 -> A B C B C B C. Throws std::length_error above `limit`.
[[nodiscard]] std::vector<Coordinates> expand_route(const std::vector<Coordinates>& points,
                                                    std::uint64_t loops,
                                                    std::size_t limit = MAX_WALK_POINTS);

enum class CustomWalkProblem {
  none,
  text_not_string,     // 400
  too_few_points,      // 400, answer carries `count`
  too_many_waypoints,  // 400, answer carries `count`
};

struct CustomWalkPlan {
  CustomWalkProblem problem = CustomWalkProblem::none;
  std::string error;      // user-facing, set with a problem
  std::size_t count = 0;  // points parsed (after removing adjacent repeats)
  std::uint64_t loops = 1;
  double speed = DEFAULT_WALK_SPEED_MPS;
  std::vector<Coordinates> route;  // empty unless problem == none
};

// Everything the custom-walk endpoint decides before starting the walk, from
// its strictly read body `{text, loops, speed}`.
[[nodiscard]] CustomWalkPlan plan_custom_walk(const Json& body);

}  // namespace tarvolo
