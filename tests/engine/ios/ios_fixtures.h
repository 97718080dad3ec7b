#pragma once
// Access to the captured iOS protocol bytes in tests/fixtures/ios, and a hex
// helper for hand-built byte sequences.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "test_support.h"

namespace tarvolo::test {

inline std::filesystem::path ios_fixture_path(const std::string& relative) {
  return std::filesystem::path(tarvolo::test::source_test_dir()) / "fixtures" / "ios" / relative;
}

inline std::optional<std::string> read_ios_fixture(const std::string& relative) {
  const auto path = ios_fixture_path(relative);
  if (!std::filesystem::is_regular_file(path)) return std::nullopt;
  return read_text(path);
}

// Hex digits with optional spaces: "92 0b b0 29" -> 4 bytes.
inline std::string from_hex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

}  // namespace tarvolo::test

// Declares `var` with the fixture's bytes; a missing fixture fails the test.
#define TARVOLO_IOS_FIXTURE(var, relative)                                  \
  const auto var##_loaded = ::tarvolo::test::read_ios_fixture(relative);    \
  if (!var##_loaded) GTEST_FAIL() << "iOS fixture missing: " << (relative); \
  const std::string& var = *var##_loaded
