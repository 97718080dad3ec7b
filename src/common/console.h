#pragma once
// Console diagnostics: one whole line per call, flushed at once so
// lines from several threads do not interleave. Control characters in a line
// (from phone names, adb output or request values) are escaped, so a line
// never splits or forges another.

#include <cstdio>
#include <string>
#include <string_view>

#include "common/text.h"

namespace tarvolo {

inline void console_line(std::string_view text) {
  std::string line = escape_control_characters(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tarvolo
