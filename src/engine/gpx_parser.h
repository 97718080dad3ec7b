#pragma once
// Reads the coordinates of a GPX file (1.0 or 1.1) that the user imports:
// every track point, or the waypoints when the file has no track point.
// Routes, times, elevations and extensions are not read.

#include <filesystem>
#include <string_view>
#include <vector>

#include "engine/location_point.h"

namespace tarvolo {

class GPXParser {
 public:
  // Never throws: a file that cannot be read, is not UTF-8, is not GPX, has a
  // document type declaration or a coordinate that cannot be read gives an
  // empty list and one console line.
  [[nodiscard]] static std::vector<LocationPoint> parse(const std::filesystem::path& path);
  // The same for a document already in memory.
  [[nodiscard]] static std::vector<LocationPoint> parse_text(std::string_view text);
};

}  // namespace tarvolo
