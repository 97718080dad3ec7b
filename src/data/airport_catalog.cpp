/*
 * Checks the airport catalog JSON and serves it through a cache kept per file. validate_airport
 * checks one row. AirportRowCheck gathers the row count, the codes seen and the first row error,
 * so the same row checks serve a fully parsed catalog (validate_airport_catalog) and one fed
 * element by element through airport_catalog_keep_rule and then validate_streamed_airport_catalog.
 * check_catalog runs the top-level checks in a fixed order, so the reported failure is the first
 * one in that order. load_airport_catalog caches by canonical path, modification time and size,
 * and airport_selector_catalog_text keeps its serialized selector in the same entry.
 */
#include "data/airport_catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "common/iana_zones.h"
#include "common/unicode_chars.h"
#include "common/utf8_length.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& message) { throw AirportCatalogError(message); }

// Trims Unicode white space from both ends.
std::string trim_unicode(const std::string& s) {
  // The first loop skips leading white space. The second scans the rest and remembers where the
  // last non-blank character ended, so inner spaces stay. An all-blank string gives "".
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    const DecodedChar ch = decode_utf8_at(s, begin);
    if (!is_unicode_white_space(ch.code_point)) break;
    begin += ch.length;
  }
  std::size_t last_end = begin;  // end of the last non-blank character
  for (std::size_t pos = begin; pos < end;) {
    const DecodedChar ch = decode_utf8_at(s, pos);
    pos += ch.length;
    if (!is_unicode_white_space(ch.code_point)) last_end = pos;
  }
  return s.substr(begin, last_end - begin);
}

// Has static lifetime, so get can hand out a reference to it for any missing key.
const Json NONE;  // a missing key reads as null

const Json& get(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? NONE : *it;
}

// `_require_text`: JSON text, trimmed, not empty unless allowed, at most `max` characters.
std::string require_text(const Json& value, const std::string& field, std::size_t max,
                         bool allow_empty = false) {
  if (!value.is_string()) fail("機場資料的 " + field + " 必須是文字。");
  std::string text = trim_unicode(value.get<std::string>());
  if (text.empty() && !allow_empty) fail("機場資料缺少 " + field + "。");
  if (utf8_length(text) > max)
    fail("機場資料的 " + field + " 超過 " + std::to_string(max) + " 字元。");
  return text;
}

// ASCII only and exact length: "abc", "AB" and letters with accents fail.
bool upper_letters(const std::string& s, std::size_t count) {
  return s.size() == count &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Needs at least one slash, no empty segment and only ASCII letters, digits and ". _ + -".
// "Asia/Taipei" passes; "UTC", "Asia/" and "Asia//X" fail. Whether the zone exists is checked
// separately.
bool is_zone_pattern(const std::string& s) {
  std::size_t segments = 0, length = 0;
  for (char c : s) {
    if (c == '/') {
      if (length == 0) return false;
      ++segments;
      length = 0;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '+' || c == '-') {
      ++length;
    } else {
      return false;
    }
  }
  return length > 0 && segments >= 1;
}

// A value as Python would print it inside a message.
std::string literal(const Json& v) {
  // Strings are wrapped in single quotes with no escaping.
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

bool is_number(const Json& v) { return v.is_number(); }  // a JSON boolean is never a number here

// Puts a comma before every digit that has a multiple of three digits after it: 1234567 becomes
// "1,234,567".
std::string with_thousands(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void require_source(const Json& payload, const char* key, const std::string& missing,
                    bool with_version) {
  const Json& source = get(payload, key);
  if (!source.is_object()) fail(missing);
  const std::string k = key;
  require_text(get(source, "name"), k + ".name", 80);
  const std::string url = require_text(get(source, "url"), k + ".url", 500);
  if (url.rfind("https://", 0) != 0) fail("機場資料的 " + k + ".url 必須使用 HTTPS。");
  require_text(get(source, "license"), k + ".license", 120);
  if (with_version) require_text(get(source, "version"), k + ".version", 64);
}

const std::set<std::string> CONTINENTS = {"AF", "AN", "AS", "EU", "NA", "OC", "SA"};
const std::set<std::string> AIRPORT_TYPES = {"large_airport", "medium_airport", "small_airport"};

// `codes` and `previous` carry over from earlier rows, so duplicates and order are checked across
// the whole array. Codes must rise strictly in byte order.
void validate_airport(const Json& airport, std::size_t row, std::set<std::string>& codes,
                      std::string& previous) {
  const std::string r = std::to_string(row);
  if (!airport.is_object()) fail("第 " + r + " 筆機場資料格式無效。");
  const std::string code = require_text(get(airport, "code"), "第 " + r + " 筆 code", 3);
  if (!upper_letters(code, 3)) fail("第 " + r + " 筆機場的 IATA code 無效：'" + code + "'");
  // Checked before order, so a repeated code is reported as a duplicate, not as out of order.
  if (codes.count(code)) fail("機場資料出現重複 IATA code：" + code);
  if (!previous.empty() && code < previous) fail("機場資料必須依 IATA code 排序。");
  codes.insert(code);
  previous = code;

  require_text(get(airport, "name"), code + ".name", 180);
  const Json& city = get(airport, "city");
  // city may be absent; when present it must be text, though it may be empty, so a null city
  // fails.
  if (airport.contains("city")) require_text(city, code + ".city", 120, true);
  require_text(get(airport, "country"), code + ".country", 120);
  const std::string country = require_text(get(airport, "countryCode"), code + ".countryCode", 2);
  if (!upper_letters(country, 2)) fail(code + " 的 countryCode 無效。");
  if (country == "CN" || country == "RU") fail("機場資料不得包含 " + country + "：" + code);
  const std::string continent = require_text(get(airport, "continent"), code + ".continent", 2);
  if (!CONTINENTS.count(continent)) fail(code + " 的 continent 無效。");
  const std::string type = require_text(get(airport, "type"), code + ".type", 32);
  if (!AIRPORT_TYPES.count(type)) fail(code + " 的機場類型不支援：" + type);
  if (!get(airport, "scheduled").is_boolean()) fail(code + " 的 scheduled 必須是 boolean。");
  const std::string zone = require_text(get(airport, "timeZone"), code + ".timeZone", 64);
  if (!is_zone_pattern(zone)) fail(code + " 的 IANA timeZone 格式無效：'" + zone + "'");
  if (!iana_zone_exists(zone)) fail(code + " 的 IANA timeZone 不存在：" + zone);
  const Json& lat = get(airport, "lat");
  const Json& lng = get(airport, "lng");
  // nlohmann does not treat booleans as numbers, so true as a coordinate fails; (0, 0) is also
  // rejected.
  bool ok = is_number(lat) && is_number(lng);
  if (ok) {
    const double a = lat.get<double>(), o = lng.get<double>();
    ok = std::isfinite(a) && std::isfinite(o) && a >= -90 && a <= 90 && o >= -180 && o <= 180 &&
         !(a == 0 && o == 0);
  }
  if (!ok) fail(code + " 的座標無效。");
}

// --- cache -------------------------------------------------------------------

struct CacheEntry {
  // mtime_ns and size together identify the version of the file that the entry was built from.
  long long mtime_ns = 0;
  long long size = 0;
  std::shared_ptr<const Json> catalog;
  std::shared_ptr<const std::string> answer;  // built on first request
};

std::mutex g_cache_mutex;
std::map<std::string, CacheEntry> g_cache;

struct Snapshot {
  std::string path;
  long long mtime_ns = 0, size = 0;
};

// canonical resolves links, so different spellings of one file share a cache entry. If it fails,
// the absolute path is used, and a failed stat reports the file as missing.
Snapshot snapshot_of(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) canonical = std::filesystem::absolute(path, ec);
  struct stat st {};
  if (ec || ::stat(canonical.c_str(), &st) != 0) fail("找不到機場資料：" + canonical.string());
  return {canonical.string(),
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
          static_cast<long long>(st.st_size)};
}

// The checks in their order; `rows` has seen every airport of the array
// (`is_array`, `size`) and holds the first airport that failed.
void check_catalog(const Json& payload, bool is_array, std::size_t size,
                   const AirportRowCheck& rows) {
  if (!payload.is_object()) fail("機場資料必須是 JSON object。");
  const Json& schema = get(payload, "schemaVersion");
  // nlohmann compares numbers across types, so 1.0 passes as well as 1.
  if (!is_number(schema) || schema != 1) fail("不支援的機場資料 schemaVersion。");
  require_text(get(payload, "dataVersion"), "dataVersion", 96);
  require_text(get(payload, "generatedAt"), "generatedAt", 64);
  require_source(payload, "source", "機場資料缺少來源說明。", false);
  require_source(payload, "timeZoneSource", "機場資料缺少時區來源說明。", true);

  const Json& excluded = get(payload, "excludedCountryCodes");
  std::set<std::string> distinct;
  bool excluded_ok = excluded.is_array();
  if (excluded_ok) {
    for (const Json& v : excluded) {
      if (!v.is_string())
        excluded_ok = false;
      else
        distinct.insert(v.get<std::string>());
    }
  }
  // Compared as a set, so duplicates are allowed: ["RU", "CN", "CN"] passes, while ["CN"] or
  // ["CN", "RU", "KP"] fail.
  if (!excluded_ok || distinct != std::set<std::string>{"CN", "RU"})
    fail("機場資料必須明確排除 CN 與 RU。");

  if (!is_array || size == 0) fail("機場資料必須包含至少一座機場。");
  if (size > MAX_AIRPORTS) fail("機場資料超過安全上限 " + with_thousands(MAX_AIRPORTS) + " 筆。");
  const Json& count = get(payload, "airportCount");
  if (!is_number(count) || count != size) fail("機場資料 airportCount 與實際筆數不符。");

  if (rows.first_error) fail(*rows.first_error);
  const std::set<std::string>& codes = rows.codes;

  const Json& unsupported = get(payload, "luggageTagUnsupportedCodes");
  // A key that is present with a null value is checked too, and fails; only an absent key is
  // skipped.
  if (!unsupported.is_null() || payload.contains("luggageTagUnsupportedCodes")) {
    if (!unsupported.is_array() || unsupported.size() > MAX_UNSUPPORTED_LUGGAGE_TAG_CODES)
      fail("機場資料的 luggageTagUnsupportedCodes 格式無效。");
    std::set<std::string> seen;
    for (const Json& v : unsupported) {
      if (!v.is_string() || !upper_letters(v.get<std::string>(), 3))
        fail("行李吊牌不支援代碼無效：" + literal(v));
      const std::string c = v.get<std::string>();
      if (seen.count(c)) fail("行李吊牌不支援代碼重複：" + c);
      seen.insert(c);
      // Every row has passed by this point, so `codes` holds every code in the catalog.
      if (!codes.count(c)) fail("行李吊牌不支援代碼不在機場目錄中：" + c);
    }
  }
}

}  // namespace

// Every row is counted, even past the limit or after an error, so the size and airportCount checks
// see the true number of rows.
void AirportRowCheck::add(const Json& airport) {
  ++rows;
  // Past the limit the catalog fails on its size; the rows are not looked at.
  if (first_error || rows > MAX_AIRPORTS) return;
  try {
    validate_airport(airport, rows, codes, previous);
  } catch (const AirportCatalogError& e) {
    first_error = e.what();
  }
}

// Rows are examined only for an array within the limit; otherwise check_catalog fails on type or
// size before any row error. Returns the same reference it was given.
const Json& validate_airport_catalog(const Json& payload) {
  const Json& airports = get(payload, "airports");
  AirportRowCheck rows;
  if (payload.is_object() && airports.is_array() && airports.size() <= MAX_AIRPORTS)
    for (const Json& airport : airports) rows.add(airport);
  check_catalog(payload, airports.is_array(), airports.size(), rows);
  return payload;
}

// The rule holds a reference to `rows`, which must outlive every use of the rule.
JsonKeepRule airport_catalog_keep_rule(AirportRowCheck& rows) {
  JsonKeepRule rule(JsonKeepRule::Mode::members);
  for (const char* key : {"schemaVersion", "dataVersion", "generatedAt", "source", "timeZoneSource",
                          "excludedCountryCodes", "airportCount", "luggageTagUnsupportedCodes"})
    rule.members.emplace_back(JsonKeepRule::Mode::whole, key);
  JsonKeepRule airports(JsonKeepRule::Mode::elements, "airports");
  // Resetting when the airports array starts makes `rows` describe only that array.
  airports.on_start = [&rows] { rows = AirportRowCheck(); };
  airports.on_element = [&rows](Json&& airport) { rows.add(airport); };
  rule.members.push_back(std::move(airports));
  return rule;
}

void validate_streamed_airport_catalog(const Json& pruned, const AirportRowCheck& rows) {
  const Json& airports = get(pruned, "airports");
  // The size comes from the rows the rule fed in, while whether airports is an array comes from
  // the pruned document.
  check_catalog(pruned, airports.is_array(), rows.rows, rows);
}

// A cache hit returns the shared catalog without reading the file. A miss reads and parses outside
// the lock, so two callers may both parse, and the later one's entry stays. Validation throws
// before the entry is written, so a bad file never reaches the cache.
std::shared_ptr<const Json> load_airport_catalog(const std::filesystem::path& path) {
  const Snapshot snap = snapshot_of(path);
  {
    std::lock_guard lock(g_cache_mutex);
    auto it = g_cache.find(snap.path);
    if (it != g_cache.end() && it->second.mtime_ns == snap.mtime_ns && it->second.size == snap.size)
      return it->second.catalog;
  }
  std::ifstream in(snap.path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  Json parsed = Json::parse(text.str(), nullptr, false);
  // A read failure and unparsable text give the same message; parse with exceptions off returns a
  // discarded value instead of throwing.
  if (!in || parsed.is_discarded()) fail("機場資料不是有效的 UTF-8 JSON：" + snap.path);
  auto catalog = std::make_shared<const Json>(std::move(parsed));
  (void)validate_airport_catalog(*catalog);
  std::lock_guard lock(g_cache_mutex);
  g_cache[snap.path] = CacheEntry{snap.mtime_ns, snap.size, catalog, nullptr};
  return catalog;
}

// Drops the airports whose code is listed as unsupported, then removes that list. Other members
// keep their original order in the ordered JSON, and entries that are not objects are kept.
Json build_luggage_tag_selector_catalog(const Json& catalog) {
  const Json& airports = get(catalog, "airports");
  const Json& unsupported = get(catalog, "luggageTagUnsupportedCodes");
  if (!catalog.is_object() || !airports.is_array() ||
      !(unsupported.is_null() || unsupported.is_array()) ||
      (catalog.contains("luggageTagUnsupportedCodes") && !unsupported.is_array()))
    fail("機場吊牌選擇器資料格式無效。");
  std::set<std::string> skip;
  if (unsupported.is_array())
    for (const Json& v : unsupported)
      if (v.is_string()) skip.insert(v.get<std::string>());
  Json kept = Json::array();
  for (const Json& airport : airports) {
    const Json& code = airport.is_object() ? get(airport, "code") : NONE;
    if (code.is_string() && skip.count(code.get<std::string>())) continue;
    kept.push_back(airport);
  }
  if (kept.empty()) fail("機場吊牌選擇器沒有可用機場。");
  Json selector = Json::object();
  for (const auto& [key, value] : catalog.items()) {
    if (key == "luggageTagUnsupportedCodes") continue;
    if (key == "airports")
      selector[key] = std::move(kept);
    else if (key == "airportCount")
      selector[key] = selector.contains("airports") ? selector["airports"].size() : 0;
    else
      selector[key] = value;
  }
  selector["airportCount"] = selector["airports"].size();
  return selector;
}

// Loads the catalog first, which parses it again if the file changed. A cached answer is reused
// only when the entry still holds this same catalog, and a new answer is stored only under that
// condition, so an answer is never paired with a newer catalog.
std::shared_ptr<const std::string> airport_selector_catalog_text(
    const std::filesystem::path& path) {
  std::shared_ptr<const Json> catalog = load_airport_catalog(path);
  const Snapshot snap = snapshot_of(path);
  {
    std::lock_guard lock(g_cache_mutex);
    auto it = g_cache.find(snap.path);
    if (it != g_cache.end() && it->second.catalog == catalog && it->second.answer)
      return it->second.answer;
  }
  // Compact output, with invalid UTF-8 replaced instead of throwing.
  auto body = std::make_shared<const std::string>(build_luggage_tag_selector_catalog(*catalog).dump(
      -1, ' ', false, Json::error_handler_t::replace));
  std::lock_guard lock(g_cache_mutex);
  auto it = g_cache.find(snap.path);
  if (it != g_cache.end() && it->second.catalog == catalog) it->second.answer = body;
  return body;
}

}  // namespace tarvolo
