#include "engine/coord_parser.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include "common/unicode_chars.h"

namespace tarvolo {
namespace {

bool is_sign(char32_t c) {
  return c == U'-' || c == U'\u2212' || c == U'\u2013' || c == U'\u2014' || c == U'\uFF0D';
}

bool is_comma(char32_t c) { return c == U',' || c == U'\uFF0C'; }

// A number of the grammar: [sign] digits [. digits]. Offsets are in bytes.
struct NumberSpan {
  std::size_t begin = 0;
  std::size_t integer_end = 0;  // end of the digits before any point
  std::size_t end = 0;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  [[nodiscard]] std::size_t size() const { return text_.size(); }
  [[nodiscard]] DecodedChar at(std::size_t pos) const { return decode_utf8_at(text_, pos); }

  [[nodiscard]] std::size_t skip_digits(std::size_t pos) const {
    while (pos < text_.size()) {
      const DecodedChar c = at(pos);
      if (decimal_digit_value(c.code_point) < 0) break;
      pos += c.length;
    }
    return pos;
  }

  [[nodiscard]] std::size_t skip_white_space(std::size_t pos) const {
    while (pos < text_.size()) {
      const DecodedChar c = at(pos);
      if (!is_unicode_white_space(c.code_point)) break;
      pos += c.length;
    }
    return pos;
  }

  // Longest number at `pos`. A point not followed by a digit is left out of
  // the number, as a regular expression with an optional fraction would.
  [[nodiscard]] std::optional<NumberSpan> number_at(std::size_t pos) const {
    NumberSpan span{pos, pos, pos};
    if (pos < text_.size()) {
      const DecodedChar c = at(pos);
      if (is_sign(c.code_point)) pos += c.length;
    }
    const std::size_t digits_begin = pos;
    pos = skip_digits(pos);
    if (pos == digits_begin) return std::nullopt;
    span.integer_end = span.end = pos;
    if (pos < text_.size() && text_[pos] == '.') {
      const std::size_t fraction_end = skip_digits(pos + 1);
      if (fraction_end > pos + 1) span.end = fraction_end;
    }
    return span;
  }

  // The number in the form std::from_chars reads: "-", ASCII digits, ".".
  [[nodiscard]] std::string ascii_form(const NumberSpan& span) const {
    std::string out;
    std::size_t pos = span.begin;
    while (pos < span.end) {
      const DecodedChar c = at(pos);
      if (is_sign(c.code_point)) {
        out.push_back('-');
      } else if (c.code_point == U'.') {
        out.push_back('.');
      } else {
        out.push_back(static_cast<char>('0' + decimal_digit_value(c.code_point)));
      }
      pos += c.length;
    }
    return out;
  }

 private:
  std::string_view text_;
};

std::optional<double> to_double(const std::string& ascii) {
  const char* first = ascii.data();
  const char* last = first + ascii.size();
  double value = 0;
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double reads as zero; too large is out of range anyway.
    const std::size_t point = ascii.find('.');
    const std::string_view integer(ascii.data(), point == std::string::npos ? ascii.size() : point);
    if (integer.find_first_of("123456789") != std::string_view::npos) return std::nullopt;
    return ascii.front() == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

}  // namespace

std::vector<Coordinates> parse_coord_list(std::string_view utf8_text) {
  std::vector<Coordinates> points;
  const Scanner scan(utf8_text);
  std::size_t pos = 0;
  while (pos < scan.size()) {
    const std::optional<NumberSpan> first = scan.number_at(pos);
    if (!first) {
      pos += scan.at(pos).length;
      continue;
    }
    std::optional<NumberSpan> second;
    std::size_t next = scan.skip_white_space(first->end);
    if (next < scan.size()) {
      const DecodedChar c = scan.at(next);
      if (is_comma(c.code_point)) second = scan.number_at(scan.skip_white_space(next + c.length));
    }
    if (!second) {
      // A start anywhere inside the same integer digits meets the same text
      // after them and fails the same way, so the search resumes at their end.
      pos = first->integer_end;
      continue;
    }
    pos = second->end;  // a refused pair still consumes its text
    const auto lat = to_double(scan.ascii_form(*first));
    const auto lng = to_double(scan.ascii_form(*second));
    if (!lat || !lng) continue;
    if (*lat < -90 || *lat > 90 || *lng < -180 || *lng > 180) continue;
    points.push_back({*lat, *lng});
  }
  return points;
}

std::vector<Coordinates> dedupe_adjacent(const std::vector<Coordinates>& points, double tolerance) {
  std::vector<Coordinates> kept;
  kept.reserve(points.size());
  for (const Coordinates& point : points) {
    if (!kept.empty() && std::fabs(point.lat - kept.back().lat) < tolerance &&
        std::fabs(point.lng - kept.back().lng) < tolerance)
      continue;
    kept.push_back(point);
  }
  return kept;
}

std::string _normalize_minus(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedChar c = decode_utf8_at(text, pos);
    if (c.code_point != U'-' && is_sign(c.code_point))
      out.push_back('-');
    else
      out.append(text.substr(pos, c.length));
    pos += c.length;
  }
  return out;
}

}  // namespace tarvolo
