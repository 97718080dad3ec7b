#pragma once
// The POI tag catalog (poi_tags.json): the categories of the dice's two
// groups, with display names and emoji. The runtime-data sync validates a
// downloaded copy with the same rules before accepting it.

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tarvolo {

inline constexpr int POI_TAG_SCHEMA_VERSION = 2;
inline constexpr std::size_t MAX_POI_TAGS_PER_GROUP = 128;
inline constexpr std::size_t MAX_POI_TAGS_TOTAL = 256;
inline constexpr std::size_t MAX_POI_GROUP_LABEL_CHARS = 80;
inline constexpr std::size_t MAX_POI_TAG_NAME_CHARS = 120;
inline constexpr std::size_t MAX_POI_ICON_CHARS = 16;

class PoiTagCatalogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Returns when the catalog is valid; throws PoiTagCatalogError otherwise.
void validate_poi_tag_catalog(const nlohmann::ordered_json& payload);

// Not empty or white space only, at most `max_chars` characters, no `<`, `>`
// and no control character.
[[nodiscard]] bool _is_safe_display_text(const nlohmann::ordered_json& value,
                                         std::size_t max_chars);

}  // namespace tarvolo
