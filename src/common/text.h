#pragma once
// ASCII text helpers for tool output, headers and error texts.

#include <string>
#include <string_view>

namespace tarvolo {

inline constexpr std::string_view ASCII_SPACE = " \t\n\v\f\r";

// Without leading and trailing ASCII white space.
[[nodiscard]] inline std::string_view trim_ascii(std::string_view s) {
  const auto begin = s.find_first_not_of(ASCII_SPACE);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(ASCII_SPACE) - begin + 1);
}

[[nodiscard]] inline std::string trim(std::string_view s) { return std::string(trim_ascii(s)); }

// ASCII letters lowered; other bytes (UTF-8 included) kept.
[[nodiscard]] inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F, two bytes in UTF-8).
[[nodiscard]] inline bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

// Control characters as visible escapes (\n, \r, \t, \xNN, \u0085), so a value
// from outside can neither end a console line nor forge the next one.
[[nodiscard]] inline std::string escape_control_characters(std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      const auto low = static_cast<unsigned char>(s[++i]);
      out += "\\u00";
      out += HEX[low >> 4];
      out += HEX[low & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace tarvolo
