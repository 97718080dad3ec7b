// libFuzzer target for the coordinate-list parser. Build and run from the repository root:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     tests/fuzz/coord_parser_fuzz.cpp src/engine/coord_parser.cpp src/common/unicode_chars.cpp \
//     -o build/coord_parser_fuzz && build/coord_parser_fuzz -max_total_time=120 -max_len=4096
//
// Besides crashes it checks the parser against a plain reading of the grammar
// that tries every start position, so the skipping of the fast scan is covered.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode_chars.h"
#include "engine/coord_parser.h"

namespace {

using tarvolo::decimal_digit_value;
using tarvolo::decode_utf8_at;
using tarvolo::DecodedChar;
using tarvolo::is_unicode_white_space;

bool is_sign(char32_t c) {
  return c == U'-' || c == U'\u2212' || c == U'\u2013' || c == U'\u2014' || c == U'\uFF0D';
}

// Ends of [sign] digits [. digits] at pos, longest first: the order in which
// a backtracking regular expression engine tries them.
std::vector<std::size_t> number_ends(std::string_view s, std::size_t pos) {
  std::vector<std::size_t> ends;
  if (pos < s.size() && is_sign(decode_utf8_at(s, pos).code_point))
    pos += decode_utf8_at(s, pos).length;
  std::size_t p = pos;
  while (p < s.size() && decimal_digit_value(decode_utf8_at(s, p).code_point) >= 0)
    p += decode_utf8_at(s, p).length;
  if (p == pos) return ends;
  if (p < s.size() && s[p] == '.') {
    std::size_t f = p + 1;
    while (f < s.size() && decimal_digit_value(decode_utf8_at(s, f).code_point) >= 0)
      f += decode_utf8_at(s, f).length;
    if (f > p + 1) ends.push_back(f);
  }
  ends.push_back(p);
  return ends;
}

std::size_t skip_space(std::string_view s, std::size_t p) {
  while (p < s.size() && is_unicode_white_space(decode_utf8_at(s, p).code_point))
    p += decode_utf8_at(s, p).length;
  return p;
}

// Where the leftmost pair at or after `from` begins and ends: {begin, first end, second begin,
// end}.
std::optional<std::array<std::size_t, 4>> next_pair(std::string_view s, std::size_t from) {
  for (std::size_t start = from; start < s.size(); start += decode_utf8_at(s, start).length) {
    for (std::size_t first_end : number_ends(s, start)) {
      std::size_t p = skip_space(s, first_end);
      if (p >= s.size()) continue;
      const DecodedChar c = decode_utf8_at(s, p);
      if (c.code_point != U',' && c.code_point != U'\uFF0C') continue;
      const std::size_t second = skip_space(s, p + c.length);
      const auto ends = number_ends(s, second);
      if (!ends.empty()) return std::array<std::size_t, 4>{start, first_end, second, ends.front()};
    }
  }
  return std::nullopt;
}

std::string ascii(std::string_view s, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t p = begin; p < end;) {
    const DecodedChar c = decode_utf8_at(s, p);
    if (is_sign(c.code_point))
      out.push_back('-');
    else if (c.code_point == U'.')
      out.push_back('.');
    else
      out.push_back(static_cast<char>('0' + decimal_digit_value(c.code_point)));
    p += c.length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto points = tarvolo::parse_coord_list(text);

  std::vector<tarvolo::Coordinates> expected;
  std::size_t from = 0;
  while (auto pair = next_pair(text, from)) {
    const auto [begin, first_end, second, end] = *pair;
    from = end;
    // strtod is fine here: the fuzzer never changes the locale.
    const double lat = std::strtod(ascii(text, begin, first_end).c_str(), nullptr);
    const double lng = std::strtod(ascii(text, second, end).c_str(), nullptr);
    if (lat >= -90 && lat <= 90 && lng >= -180 && lng <= 180) expected.push_back({lat, lng});
  }
  if (points.size() != expected.size()) std::abort();
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].lat != expected[i].lat || points[i].lng != expected[i].lng) std::abort();
    if (!std::isfinite(points[i].lat) || !std::isfinite(points[i].lng)) std::abort();
  }

  const auto kept = tarvolo::dedupe_adjacent(points);
  if (kept.size() > points.size() || (!points.empty() && kept.empty())) std::abort();
  (void)tarvolo::_normalize_minus(text);
  return 0;
}
