#include "content/favorites_manager.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/atomic_json.h"

namespace tarvolo {
namespace {

using Json = FavoritesManager::Json;

// A local date or date-time; one with an offset cannot be compared with local time.
std::optional<SystemTime> local_timestamp(const std::string& text) {
  if (text.size() > 10) {
    const std::string time_part = text.substr(11);
    if (time_part.find_first_of("Z+-") != std::string::npos) return std::nullopt;
  }
  return parse_iso(text);
}

}  // namespace

FavoritesManager::FavoritesManager(std::filesystem::path folder) : folder_(std::move(folder)) {}

Json FavoritesManager::read_list(const ListFile& list) const {
  const auto path = folder_ / list.file;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Json::array();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  Json doc;
  std::string problem;
  if (!in.good() && !in.eof()) {
    problem = "read error";
  } else {
    try {
      doc = Json::parse(text.str());
      if (!doc.is_object()) problem = "top level is not an object";
    } catch (const std::exception& e) {
      problem = e.what();
    }
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "  ⚠️  無法讀取 %s：%s\n", path.c_str(), problem.c_str());
    return Json::array();
  }
  auto it = doc.find(list.key);
  if (it == doc.end()) return Json::array();
  return it->is_array() ? *it : Json::array();
}

void FavoritesManager::write_list(const ListFile& list, const Json& entries) const {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  AtomicJsonOptions options;
  options.permissions = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  options.permissions_best_effort = true;  // the file is still written when the mode cannot be set
  write_json_atomic(folder_ / list.file, Json{{list.key, entries}}, options);
}

void FavoritesManager::append_capped(ListFile& list, int cap, double lat, double lng,
                                     const std::string& label) {
  std::lock_guard lock(list.lock);
  Json entries = read_list(list);
  if (static_cast<int>(entries.size()) >= cap) {
    Json kept = Json::array();
    for (size_t i = entries.size() - static_cast<size_t>(cap - 1); i < entries.size(); ++i)
      kept.push_back(entries[i]);
    entries = std::move(kept);
  }
  entries.push_back(
      Json{{"label", label}, {"lat", lat}, {"lng", lng}, {"timestamp", local_iso_now()}});
  write_list(list, entries);
}

Json FavoritesManager::read_pruned(ListFile& list, const char* malformed_message) {
  std::lock_guard lock(list.lock);
  int malformed = 0;
  Json kept = prune_entries(read_list(list), std::chrono::system_clock::now(), &malformed);
  if (malformed > 0) {
    std::fprintf(stderr, malformed_message, malformed);
    std::fputc('\n', stderr);
  }
  write_list(list, kept);
  return kept;
}

void FavoritesManager::clear(ListFile& list) {
  std::lock_guard lock(list.lock);
  write_list(list, Json::array());
}

Json FavoritesManager::prune_entries(const Json& entries, SystemTime now, int* malformed) {
  Json kept = Json::array();
  int dropped = 0;
  for (const Json& entry : entries) {
    auto ts = entry.is_object() ? entry.find("timestamp") : entry.end();
    if (!entry.is_object() || ts == entry.end() || !ts->is_string()) {
      ++dropped;
      continue;
    }
    auto when = local_timestamp(ts->get<std::string>());
    if (!when) {
      ++dropped;
      continue;
    }
    const double age_hours = std::chrono::duration<double>(now - *when).count() / 3600.0;
    if (age_hours < HISTORY_RETENTION_HOURS) kept.push_back(entry);
  }
  if (malformed) *malformed = dropped;
  return kept;
}

Json FavoritesManager::get_favorites() {
  std::lock_guard lock(favorites_.lock);
  return read_list(favorites_);
}

FavoritesManager::Refusal FavoritesManager::add_favorite(double lat, double lng,
                                                         const std::string& label) {
  std::lock_guard lock(favorites_.lock);
  Json entries = read_list(favorites_);
  if (static_cast<int>(entries.size()) >= MAX_FAVORITES)
    return "已達最多 " + std::to_string(MAX_FAVORITES) + " 個收藏";
  entries.push_back(
      Json{{"added_at", local_iso_now()}, {"label", label}, {"lat", lat}, {"lng", lng}});
  write_list(favorites_, entries);
  return std::nullopt;
}

FavoritesManager::Refusal FavoritesManager::remove_favorite(long long index) {
  std::lock_guard lock(favorites_.lock);
  Json entries = read_list(favorites_);
  if (index < 0 || index >= static_cast<long long>(entries.size())) return "收藏索引無效";
  entries.erase(entries.begin() + index);
  write_list(favorites_, entries);
  return std::nullopt;
}

std::string FavoritesManager::export_favorites() {
  return get_favorites().dump(2, ' ', false, Json::error_handler_t::replace);
}

Json FavoritesManager::get_history() {
  return read_pruned(history_, "已忽略 %d 筆格式錯誤的收藏歷史。");
}

void FavoritesManager::add_to_history(double lat, double lng, const std::string& label) {
  append_capped(history_, MAX_HISTORY, lat, lng, label);
}

void FavoritesManager::clear_history() { clear(history_); }

Json FavoritesManager::get_movement_log() {
  return read_pruned(movement_, "已忽略 %d 筆格式錯誤的移動日誌。");
}

void FavoritesManager::add_to_movement_log(double lat, double lng, const std::string& label) {
  append_capped(movement_, MAX_MOVEMENT_LOG, lat, lng, label);
}

void FavoritesManager::clear_movement_log() { clear(movement_); }

std::string coordinate_label(double lat, double lng) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f, %.4f", lat, lng);
  return buf;
}

}  // namespace tarvolo
