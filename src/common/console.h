#pragma once
// Console diagnostics: one whole line per call, flushed at once so
// lines from several threads do not interleave.

#include <cstdio>
#include <string>
#include <string_view>

namespace tarvolo {

inline void console_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tarvolo
