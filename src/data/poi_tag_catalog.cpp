/*
 * Checks a parsed POI tag catalog: the schema version first, then the postcard and decor groups.
 * In each group the label, the tag names and the icons must pass the text_passes limits.
 * validate_group returns its tag count so that validate_poi_tag_catalog can cap the sum. Any
 * failure throws PoiTagCatalogError with a message naming the group or tag.
 */
#include "data/poi_tag_catalog.h"

#include <set>
#include <string_view>

#include "common/unicode_chars.h"
#include "common/utf8_length.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;

// Covers C0 controls, DEL and the C1 range 128..159.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Length, blankness and control characters of a text; false when any
// character is ill-formed or matches `forbidden`.
bool text_passes(const std::string& text, std::size_t max_chars, std::string_view forbidden) {
  std::size_t count = 0;
  bool blank = true;
  // Decoded characters are counted, not bytes, so a four-byte emoji counts once toward max_chars.
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedChar ch = decode_utf8_at(text, pos);
    pos += ch.length;
    if (ch.code_point == INVALID_UTF8_UNIT || is_control(ch.code_point)) return false;
    if (ch.code_point < 128 &&
        forbidden.find(static_cast<char>(ch.code_point)) != std::string_view::npos)
      return false;
    if (!is_unicode_white_space(ch.code_point)) blank = false;
    if (++count > max_chars) return false;
  }
  // An empty text never clears blank, so it fails just like all-whitespace text.
  return !blank;
}

bool is_tag_id(const std::string& id) {
  // Allows only lower-case ASCII letters, digits and underscore, from 1 to 48 bytes.
  if (id.empty() || id.size() > 48) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::size_t validate_group(const Json& payload, const std::string& group) {
  auto it = payload.find(group);
  if (it == payload.end() || !it->is_object())
    throw PoiTagCatalogError("poi_tags.json 缺少 " + group + " 分組。");
  const Json& g = *it;
  // A missing label is passed as null, which the is_string check refuses.
  if (!_is_safe_display_text(g.contains("label") ? g["label"] : Json(), MAX_POI_GROUP_LABEL_CHARS))
    throw PoiTagCatalogError(group + " 分組名稱無效。");
  const Json tags = g.contains("tags") ? g["tags"] : Json();
  if (!tags.is_object() || tags.empty() || tags.size() > MAX_POI_TAGS_PER_GROUP)
    throw PoiTagCatalogError(group + " 分類數量無效。");
  const Json icons = g.contains("icons") ? g["icons"] : Json();
  // Equal sizes plus every tag id present in icons means the two key sets match exactly.
  bool same_keys = icons.is_object() && icons.size() == tags.size();
  if (same_keys) {
    for (const auto& [id, _] : tags.items())
      if (!icons.contains(id)) same_keys = false;
  }
  if (!same_keys) throw PoiTagCatalogError(group + " 的 icons 必須完整對應 tags。");
  for (const auto& [id, name] : tags.items()) {
    if (!is_tag_id(id)) throw PoiTagCatalogError(group + " 含有無效分類 id：" + quoted(id));
    if (!_is_safe_display_text(name, MAX_POI_TAG_NAME_CHARS))
      throw PoiTagCatalogError(group + "." + id + " 的分類名稱無效。");
    const Json& icon = icons[id];
    // Besides < and >, icons also refuse & and both quote marks.
    if (!icon.is_string() || !text_passes(icon.get<std::string>(), MAX_POI_ICON_CHARS, "<>&\"'"))
      throw PoiTagCatalogError(group + "." + id + " 的 emoji 無效。");
  }
  return tags.size();
}

}  // namespace

bool _is_safe_display_text(const Json& value, std::size_t max_chars) {
  return value.is_string() && text_passes(value.get<std::string>(), max_chars, "<>");
}

void validate_poi_tag_catalog(const Json& payload) {
  if (!payload.is_object() || !payload.contains("schemaVersion") ||
      !payload["schemaVersion"].is_number() || payload["schemaVersion"] != POI_TAG_SCHEMA_VERSION)
    throw PoiTagCatalogError("poi_tags.json schemaVersion 必須為 2。");
  std::size_t total = validate_group(payload, "postcard");
  total += validate_group(payload, "decor");
  // With the current constants, two full groups give 128 + 128 = 256, which is still allowed.
  if (total > MAX_POI_TAGS_TOTAL)
    throw PoiTagCatalogError("poi_tags.json 的分類總數超過安全上限。");
}

}  // namespace tarvolo
