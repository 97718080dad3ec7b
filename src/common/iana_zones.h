#pragma once
// Whether a name is a zone (or link) of the system's IANA time-zone database.

#include <string>

namespace tarvolo {

// Reads the database's name list once per process (tzdata.zi); without it,
// looks for a compiled zone file of that name.
[[nodiscard]] bool iana_zone_exists(const std::string& name);

}  // namespace tarvolo
