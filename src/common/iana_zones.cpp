#include "common/iana_zones.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_set>

namespace tarvolo {
namespace {

const std::filesystem::path ZONEINFO = "/usr/share/zoneinfo";

// Zone ("Z name ...") and link ("L target name") lines of tzdata.zi.
std::optional<std::unordered_set<std::string>> load_names() {
  std::ifstream in(ZONEINFO / "tzdata.zi");
  if (!in) return std::nullopt;
  std::unordered_set<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind, first, second;
    words >> kind >> first >> second;
    if (kind == "Z" && !first.empty()) names.insert(first);
    if (kind == "L" && !second.empty()) names.insert(second);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

bool zone_file_exists(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  std::filesystem::path relative(name);
  for (const auto& part : relative)
    if (part == "." || part == ".." || part.empty()) return false;
  const std::string first = relative.begin()->string();
  if (first == "posix" || first == "right") return false;  // copies, not names
  std::ifstream in(ZONEINFO / relative, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::string(magic, 4) == "TZif";
}

}  // namespace

bool iana_zone_exists(const std::string& name) {
  static const std::optional<std::unordered_set<std::string>> names = load_names();
  if (names) return names->count(name) > 0;
  return zone_file_exists(name);
}

}  // namespace tarvolo
