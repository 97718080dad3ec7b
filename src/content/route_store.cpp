#include "content/route_store.h"

#include <fstream>
#include <iterator>

#include "common/atomic_json.h"
#include "common/console.h"
#include "common/desktop_runtime.h"

namespace tarvolo {
namespace {

using Json = RouteStore::Json;

std::string read_message(const std::filesystem::path& path) {
  return "無法讀取已存路線：" + path.string();
}
const char* const FORMAT_MESSAGE = "已存路線格式錯誤，請備份後移除 routes.json。";

// Python-style truthiness: what counts as "no id given".
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

const Json* id_of(const Json& route) {
  auto it = route.find("id");
  return it == route.end() ? nullptr : &*it;
}

bool has_text_id(const Json& route, const std::string& rid) {
  const Json* id = id_of(route);
  return id && id->is_string() && id->get_ref<const std::string&>() == rid;
}

}  // namespace

RouteStore::RouteStore(std::function<std::filesystem::path()> folder, Clock clock)
    : folder_(std::move(folder)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {}

std::filesystem::path RouteStore::path() const { return folder_() / FILE_NAME; }

Json RouteStore::load() const {
  const auto file = path();
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (status.type() == std::filesystem::file_type::not_found) return Json::array();
  Json doc;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in || !std::filesystem::is_regular_file(status)) throw RouteStoreError("open");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw RouteStoreError("read");
    doc = Json::parse(text);
  } catch (const std::exception& e) {
    console_line("  ⚠️  無法讀取 " + file.string() + "：" + e.what());
    throw RouteStoreError(read_message(file));
  }
  if (!doc.is_array()) throw RouteStoreError(FORMAT_MESSAGE);
  // An entry that is not a route cannot be listed, replaced or deleted safely;
  // the file is left for the user to repair, like any other damage.
  for (const Json& route : doc)
    if (!route.is_object()) throw RouteStoreError(FORMAT_MESSAGE);
  return doc;
}

void RouteStore::write(const Json& routes) const {
  const auto file = path();
  try {
    std::filesystem::create_directories(file.parent_path());
    AtomicJsonOptions options;
    options.sort_keys = false;
    options.trailing_newline = false;
    write_json_atomic(file, routes, options);
  } catch (const std::exception& e) {
    console_line("  ❌ 無法儲存 " + file.string() + "：" + e.what());
    throw RouteStoreError("無法安全儲存路線：" + file.string());
  }
}

RouteStore::Saved RouteStore::save_route(const Json& id, const std::string& name, Json points,
                                         double speed, bool loop) {
  std::lock_guard lock(change_mutex_);
  Json routes = load();
  const auto now = clock_();
  const double ts = std::chrono::duration<double>(now.time_since_epoch()).count();
  const auto make = [&](const Json& route_id) {
    return Json{{"id", route_id}, {"name", name}, {"points", std::move(points)},
                {"speed", speed}, {"loop", loop}, {"ts", ts}};
  };
  Json route_id = id;
  if (truthy(id)) {
    for (Json& route : routes) {
      const Json* existing = id_of(route);
      if (existing && *existing == id) {
        route = make(id);
        write(routes);
        return {route_id, std::move(routes)};
      }
    }
  } else {
    // Two saves in the same millisecond would share an id, and deleting one
    // would delete both: the next free millisecond is taken instead.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const auto taken = [&](const std::string& candidate) {
      for (const Json& route : routes)
        if (has_text_id(route, candidate)) return true;
      return false;
    };
    while (taken("r_" + std::to_string(ms))) ++ms;
    route_id = "r_" + std::to_string(ms);
  }
  routes.push_back(make(route_id));
  write(routes);
  return {route_id, std::move(routes)};
}

std::optional<Json> RouteStore::find(const std::string& rid) const {
  for (Json& route : load())
    if (has_text_id(route, rid)) return std::move(route);
  return std::nullopt;
}

std::optional<Json> RouteStore::remove(const std::string& rid) {
  std::lock_guard lock(change_mutex_);
  const Json routes = load();
  Json kept = Json::array();
  for (const Json& route : routes)
    if (!has_text_id(route, rid)) kept.push_back(route);
  if (kept.size() == routes.size()) return std::nullopt;
  write(kept);
  return kept;
}

RouteStore& default_route_store() {
  static RouteStore store([] { return get_user_data_dir(); });
  return store;
}

}  // namespace tarvolo
