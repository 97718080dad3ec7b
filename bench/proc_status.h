#pragma once
// Figures of this process from /proc/self/status, for memory benchmarks.

#include <fstream>
#include <string>

namespace tarvolo::bench {

// The value in KiB of a line such as "VmRSS:" or "VmHWM:"; -1 when absent.
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

}  // namespace tarvolo::bench
