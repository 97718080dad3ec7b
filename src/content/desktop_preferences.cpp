#include "content/desktop_preferences.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/atomic_json.h"
#include "common/desktop_runtime.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* THEME = "theme";
constexpr const char* OVERLAY_EFFECT = "overlay_effect";
constexpr const char* ANALYTICS = "analytics_enabled";

template <std::size_t N>
bool contains(const std::array<const char*, N>& values, const std::string& value) {
  return std::any_of(values.begin(), values.end(), [&](const char* v) { return value == v; });
}

bool is_known_key(const std::string& key) {
  return key == THEME || key == OVERLAY_EFFECT || key == ANALYTICS;
}

// A stored value as text for the membership checks; anything else never matches.
std::string text_or_empty(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string value_text(const Json& value) {
  return value.is_string() ? value.get<std::string>()
                           : value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

const Json& DEFAULT_PREFERENCES() {
  static const Json defaults = {
      {THEME, "classic"}, {OVERLAY_EFFECT, "soft-wave"}, {ANALYTICS, true}};
  return defaults;
}

bool is_allowed_theme(const std::string& theme) { return contains(ALLOWED_THEMES, theme); }
bool is_allowed_overlay_effect(const std::string& effect) {
  return contains(ALLOWED_OVERLAY_EFFECTS, effect);
}

DesktopPreferenceStore::DesktopPreferenceStore(std::optional<std::filesystem::path> path)
    : path_(std::move(path)) {}

std::filesystem::path DesktopPreferenceStore::path() const {
  return path_ ? *path_ : get_user_data_dir() / "preferences.json";
}

Json DesktopPreferenceStore::read() const {
  std::lock_guard guard(lock_);
  const auto file = path();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) return DEFAULT_PREFERENCES();

  const std::string unreadable =
      "無法讀取桌面偏好設定：" + file.string() + "。請確認檔案未損毀且可讀取。";
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) throw DesktopPreferenceError(unreadable);
  // An empty or unreadable file leaves no text, which the parser refuses.
  std::ostringstream text;
  text << in.rdbuf();
  Json stored = Json::parse(text.str(), nullptr, false);
  if (stored.is_discarded()) throw DesktopPreferenceError(unreadable);
  if (!stored.is_object()) throw DesktopPreferenceError("桌面偏好設定格式無效。");

  Json merged = DEFAULT_PREFERENCES();
  for (auto it = stored.begin(); it != stored.end(); ++it) merged[it.key()] = it.value();
  if (!is_allowed_theme(text_or_empty(merged[THEME]))) merged[THEME] = "classic";
  if (!is_allowed_overlay_effect(text_or_empty(merged[OVERLAY_EFFECT])))
    merged[OVERLAY_EFFECT] = "soft-wave";
  // Only an explicit false turns statistics off.
  const Json& analytics = merged[ANALYTICS];
  merged[ANALYTICS] = !(analytics.is_boolean() && !analytics.get<bool>());
  return merged;
}

Json DesktopPreferenceStore::update(const Json& changes) {
  std::vector<std::string> unknown;
  if (changes.is_object()) {
    for (auto it = changes.begin(); it != changes.end(); ++it)
      if (!is_known_key(it.key())) unknown.push_back(it.key());
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    std::string keys;
    for (const auto& key : unknown) keys += (keys.empty() ? "" : ", ") + key;
    throw DesktopPreferenceError("不支援的偏好設定：" + keys);
  }
  if (changes.contains(THEME) && !is_allowed_theme(text_or_empty(changes[THEME])))
    throw DesktopPreferenceError("不支援的外觀設定：" + value_text(changes[THEME]));
  if (changes.contains(OVERLAY_EFFECT) &&
      !is_allowed_overlay_effect(text_or_empty(changes[OVERLAY_EFFECT])))
    throw DesktopPreferenceError("不支援的浮窗光效：" + value_text(changes[OVERLAY_EFFECT]));
  if (changes.contains(ANALYTICS) && !changes[ANALYTICS].is_boolean())
    throw DesktopPreferenceError("匿名統計設定必須是 boolean。");

  std::lock_guard guard(lock_);
  Json current = read();
  if (changes.is_object())
    for (auto it = changes.begin(); it != changes.end(); ++it) current[it.key()] = it.value();
  const auto file = path();
  try {
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    AtomicJsonOptions options;
    options.trailing_newline = false;
    write_json_atomic(file, current, options);
  } catch (const AtomicWriteError&) {
    throw DesktopPreferenceError("無法儲存桌面偏好設定：" + file.string() + "。請檢查資料夾權限。");
  }
  return current;
}

DesktopPreferenceStore& default_preference_store() {
  static DesktopPreferenceStore store;
  return store;
}

}  // namespace tarvolo
