#pragma once
// Catalog files of the destination features, and the POI tag catalog the API
// keeps for its whole run.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tarvolo {

// poi_tags.json and dice_cities.json come from the runtime data; any other
// path is below the resource directory. On any failure prints
// "[app] ⚠️ 無法載入 {path}: {error}" and returns the default ({} when none).
[[nodiscard]] nlohmann::ordered_json _load_json_file(
    const std::string& relative_path,
    std::optional<nlohmann::ordered_json> default_value = std::nullopt);

struct PoiTagGroup {
  std::string label;
  nlohmann::ordered_json tags;   // id -> display name
  nlohmann::ordered_json icons;  // id -> emoji
};

struct PoiTagCatalog {
  PoiTagGroup postcard;
  PoiTagGroup decor;
  nlohmann::ordered_json POI_TAGS;  // postcard tags, then decor tags (decor wins a shared id)
};

// Loads and validates poi_tags.json; throws PoiTagCatalogError.
[[nodiscard]] std::shared_ptr<const PoiTagCatalog> load_poi_tag_catalog();

// The catalog the API loaded at start, kept for the whole run (null before).
void install_poi_tag_catalog(std::shared_ptr<const PoiTagCatalog> catalog);
[[nodiscard]] std::shared_ptr<const PoiTagCatalog> poi_tag_catalog();

}  // namespace tarvolo
