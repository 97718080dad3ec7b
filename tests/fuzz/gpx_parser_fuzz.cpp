// libFuzzer target for the GPX reader. Build and run with scripts/fuzz gpx_parser.
//
// Besides crashes and sanitizer reports it checks what every answer promises:
// coordinates inside their ranges, and labels that are either a track label
// or a waypoint's (never empty).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/gpx_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto points = tarvolo::GPXParser::parse_text(text);
  for (const auto& p : points) {
    if (!std::isfinite(p.lat) || !std::isfinite(p.lng)) std::abort();
    if (p.lat < -90 || p.lat > 90 || p.lng < -180 || p.lng > 180) std::abort();
    if (p.label.empty() || p.timestamp.empty()) std::abort();
  }
  return 0;
}
