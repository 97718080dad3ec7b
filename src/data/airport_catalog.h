#pragma once
// The airport catalog (airports.json): its validation, a loader that keeps
// the validated catalog while the file is unchanged, and the luggage-tag
// selector catalog that /api/airports serves.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "data/json_stream.h"

namespace tarvolo {

inline constexpr std::size_t MAX_AIRPORTS = 20000;
inline constexpr std::size_t MAX_UNSUPPORTED_LUGGAGE_TAG_CODES = 2000;

// Message is user-facing (Traditional Chinese).
class AirportCatalogError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Returns the catalog unchanged when it is valid; throws AirportCatalogError.
const nlohmann::ordered_json& validate_airport_catalog(const nlohmann::ordered_json& payload);

// Checks airports one at a time, in file order, keeping only their codes.
struct AirportRowCheck {
  std::size_t rows = 0;
  std::set<std::string> codes;
  std::string previous;
  std::optional<std::string> first_error;  // the first airport that failed
  void add(const nlohmann::ordered_json& airport);
};

// Validation while the file is read: the rule keeps the catalog without its
// airports and hands each airport to `rows`; then the streamed check gives
// what validate_airport_catalog gives for the whole document.
[[nodiscard]] JsonKeepRule airport_catalog_keep_rule(AirportRowCheck& rows);
void validate_streamed_airport_catalog(const nlohmann::ordered_json& pruned,
                                       const AirportRowCheck& rows);

// The validated catalog of the file, shared and read-only; cached per
// canonical path while its modification time (ns) and size stay the same.
[[nodiscard]] std::shared_ptr<const nlohmann::ordered_json> load_airport_catalog(
    const std::filesystem::path& path);

// A copy without the airports listed in luggageTagUnsupportedCodes.
[[nodiscard]] nlohmann::ordered_json build_luggage_tag_selector_catalog(
    const nlohmann::ordered_json& catalog);

// The selector catalog of the file as compact JSON text, built once per
// cached catalog. Throws AirportCatalogError as load_airport_catalog does.
[[nodiscard]] std::shared_ptr<const std::string> airport_selector_catalog_text(
    const std::filesystem::path& path);

}  // namespace tarvolo
