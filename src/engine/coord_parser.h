#pragma once
// Reads coordinate pairs out of pasted free text ("25.0330, 121.5654" lines,
// map links, chat messages) for the custom walk.

#include <string>
#include <string_view>
#include <vector>

#include "common/json_values.h"
#include "engine/walk_limits.h"

namespace tarvolo {

inline constexpr double DEFAULT_DEDUPE_TOLERANCE = 1e-7;

// Every "number , number" pair of the text, in text order, kept when it is a
// valid latitude/longitude. Numbers take an optional minus sign (hyphen-minus,
// U+2212, en/em dash, full-width hyphen), any Unicode decimal digits and an
// optional ASCII-point fraction; the comma may be full width and white space
// (line breaks included) may surround it. Invalid UTF-8 is read as ordinary text.
[[nodiscard]] std::vector<Coordinates> parse_coord_list(std::string_view utf8_text);

// Drops each point whose latitude and longitude both lie within `tolerance`
// of the last point kept. Repeats further apart stay.
[[nodiscard]] std::vector<Coordinates> dedupe_adjacent(const std::vector<Coordinates>& points,
                                                       double tolerance = DEFAULT_DEDUPE_TOLERANCE);

// The text with U+2212, U+2013, U+2014 and U+FF0D replaced by "-".
[[nodiscard]] std::string _normalize_minus(std::string_view text);

}  // namespace tarvolo
