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

}  // namespace tarvolo
