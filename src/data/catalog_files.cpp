#include "data/catalog_files.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/desktop_runtime.h"
#include "data/data_update.h"
#include "data/poi_tag_catalog.h"

namespace tarvolo {

using Json = nlohmann::ordered_json;

Json _load_json_file(const std::string& relative_path, std::optional<Json> default_value) {
  try {
    const std::filesystem::path path =
        relative_path == "poi_tags.json" || relative_path == "dice_cities.json"
            ? runtime_data_path(relative_path)
            : get_resource_dir() / relative_path;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
  } catch (const std::exception& e) {
    std::printf("[app] ⚠️ 無法載入 %s: %s\n", relative_path.c_str(), e.what());
    std::fflush(stdout);
    return default_value ? *default_value : Json::object();
  }
}

std::shared_ptr<const PoiTagCatalog> load_poi_tag_catalog() {
  const Json payload = _load_json_file("poi_tags.json");
  validate_poi_tag_catalog(payload);
  auto catalog = std::make_shared<PoiTagCatalog>();
  auto group = [&](const char* id) {
    const Json& g = payload[id];
    return PoiTagGroup{g["label"].get<std::string>(), g["tags"], g["icons"]};
  };
  catalog->postcard = group("postcard");
  catalog->decor = group("decor");
  catalog->POI_TAGS = Json::object();
  for (const auto* g : {&catalog->postcard, &catalog->decor})
    for (const auto& [id, name] : g->tags.items()) catalog->POI_TAGS[id] = name;
  return catalog;
}

namespace {
std::mutex g_poi_tags_mutex;
std::shared_ptr<const PoiTagCatalog> g_poi_tags;
}  // namespace

void install_poi_tag_catalog(std::shared_ptr<const PoiTagCatalog> catalog) {
  std::lock_guard lock(g_poi_tags_mutex);
  g_poi_tags = std::move(catalog);
}

std::shared_ptr<const PoiTagCatalog> poi_tag_catalog() {
  std::lock_guard lock(g_poi_tags_mutex);
  return g_poi_tags;
}

}  // namespace tarvolo
