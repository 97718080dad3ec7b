#pragma once
// Request bodies parsed with limits checked while parsing, before any
// recursive work on the result.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tarvolo::api {

// Deep enough for every endpoint's body.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;
// More members than any endpoint reads from one object.
inline constexpr std::size_t MAX_JSON_OBJECT_KEYS = 256;

enum class JsonBodyProblem { none, syntax, too_deep, too_many_keys };

struct ParsedJsonBody {
  nlohmann::ordered_json value;
  JsonBodyProblem problem = JsonBodyProblem::none;
};

// Iterative parse; objects are built in linear time (a duplicate key keeps
// its first position and takes the last value, as the library's parser does).
[[nodiscard]] ParsedJsonBody parse_json_body(std::string_view text,
                                             std::size_t max_depth = MAX_JSON_DEPTH,
                                             std::size_t max_keys = MAX_JSON_OBJECT_KEYS);

}  // namespace tarvolo::api
