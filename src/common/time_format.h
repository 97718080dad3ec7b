#pragma once
// The ISO 8601 forms the stores and logs write.

#include <chrono>
#include <optional>
#include <string>

namespace tarvolo {

using SystemTime = std::chrono::system_clock::time_point;

// Local wall-clock time without offset, microseconds left out when zero:
// 2026-12-15T09:30:00.123456 or 2026-12-15T09:30:00.
[[nodiscard]] std::string local_iso(SystemTime when);
[[nodiscard]] std::string local_iso_now();

// UTC with the offset written +00:00, microseconds left out when zero.
[[nodiscard]] std::string utc_iso(SystemTime when);
[[nodiscard]] std::string utc_iso_now();

// Reads "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.ffffff]]" (T or blank) with an
// optional "Z" or ±HH:MM offset. A time without offset is local time.
[[nodiscard]] std::optional<SystemTime> parse_iso(const std::string& text);

}  // namespace tarvolo
