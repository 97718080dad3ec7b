#pragma once
// Character classes of pasted text, without a Unicode library.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvolo {

// Stands for a byte that does not start a well-formed UTF-8 sequence.
inline constexpr char32_t INVALID_UTF8_UNIT = 0xFFFFFFFF;

struct DecodedChar {
  char32_t code_point = INVALID_UTF8_UNIT;
  std::size_t length = 1;  // bytes taken, never 0
};

// The character that starts at `pos` (pos < text.size()). An ill-formed
// sequence (stray continuation, overlong form, surrogate, cut short) yields
// one invalid unit of one byte, so the valid text after it is still read.
[[nodiscard]] DecodedChar decode_utf8_at(std::string_view text, std::size_t pos);

// 0-9 for a Unicode decimal digit (General_Category Nd, Unicode 17.0), -1 otherwise.
[[nodiscard]] int decimal_digit_value(char32_t c);

// Unicode White_Space property (line breaks included).
[[nodiscard]] bool is_unicode_white_space(char32_t c);

// True when the UTF-8 text holds nothing but Unicode white space (or nothing).
[[nodiscard]] bool is_blank_unicode(std::string_view utf8_text);

// At most `max_chars` characters of UTF-8 text, never cutting one in two.
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace tarvolo
