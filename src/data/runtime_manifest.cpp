/*
 * Verifies a signed runtime-data manifest and the data files it lists. parse_runtime_manifest
 * checks each field's shape and each file's name, URL, hash and size, then the required file set
 * and the total size. It then rebuilds the canonical signed text with _manifest_signature_input
 * and checks the ECDSA signature over it with OpenSSL. File content is checked either from an
 * already parsed document or from a stream; in the stream case, keep_rule_for first prunes the
 * JSON to what each validator reads, then check_payload dispatches by file name. Failures surface
 * as DataUpdateError, and airport and POI catalog errors are rethrown as that type.
 */
#include "data/runtime_manifest.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "common/unicode_chars.h"
#include "common/utf8_length.h"
#include "data/airport_catalog.h"
#include "data/data_update.h"
#include "data/poi_tag_catalog.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;

// Requires exactly 64 lower-case hex digits and refuses upper case, the same form sha256_hex
// produces.
bool is_sha256_hex(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// SIGNATURE_PATTERN: alphabet characters, then at most two '='.
bool is_signature_text(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && is_base64_char(s[i])) ++i;
  if (i == 0) return false;
  // Padding is counted only after the alphabet characters end, so "ab=c" fails: pad is 2 but 'c'
  // is not '='. Length modulo 4 is left to base64_decode_strict.
  const std::size_t pad = s.size() - i;
  return pad <= 2 &&
         std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c == '='; });
}

std::string value_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A JSON integer: not a boolean, not written with a fraction or exponent.
std::optional<std::int64_t> json_integer(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Values above INT64_MAX are clamped instead of wrapped, so a huge size stays huge and never
    // turns negative.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(u);
  }
  // A float such as 5.0 gives nullopt.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

[[noreturn]] void fail(const std::string& message) { throw DataUpdateError(message); }

// --- city-walk areas ---------------------------------------------------------

bool is_category(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // Accepts 1 to 32 bytes that start with a lower-case letter, followed by letters, digits, '_' or
  // '-'.
  if (s.empty() || s.size() > 32 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// An empty string counts as blank.
bool is_blank(const std::string& s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const DecodedChar ch = decode_utf8_at(s, pos);
    if (!is_unicode_white_space(ch.code_point)) return false;
    pos += ch.length;
  }
  return true;
}

bool is_real_number(const Json& v) { return v.is_number(); }  // booleans are not numbers in JSON

// Python's round-half-even to 6 places is what the rule means; the exact
// rounding only matters for ties, which real coordinates never hit.
long long round6(double x) { return std::llround(x * 1e6); }

// Each city needs a category, a two-letter upper-case countryCode, a non-blank timeZone and 8 to
// 100 hotspots. At least 8 of those hotspots must still differ after rounding to six decimals, and
// the cities together must use three or more categories.
void validate_city_walk_areas(const Json& root) {
  if (!root.is_object() || root.empty()) fail("城市散步資料必須是非空 JSON object。");
  std::set<std::string> categories;
  for (const auto& [key, city] : root.items()) {
    const std::string prefix = "城市散步資料 " + key;
    if (key.empty() || !city.is_object()) fail("城市散步資料 '" + key + "' 格式無效。");
    if (!city.contains("category") || !is_category(city["category"]))
      fail(prefix + " 的分類無效。");
    const Json cc = city.contains("countryCode") ? city["countryCode"] : Json();
    const bool cc_ok = cc.is_string() && cc.get_ref<const std::string&>().size() == 2 &&
                       std::all_of(cc.get_ref<const std::string&>().begin(),
                                   cc.get_ref<const std::string&>().end(),
                                   [](char c) { return c >= 'A' && c <= 'Z'; });
    if (!cc_ok) fail(prefix + " 的國家代碼無效。");
    if (cc == "CN") fail(prefix + " 不得包含中國大陸點位。");
    const Json tz = city.contains("timeZone") ? city["timeZone"] : Json();
    if (!tz.is_string() || is_blank(tz.get<std::string>())) fail(prefix + " 缺少時區。");
    const Json spots = city.contains("hotspots") ? city["hotspots"] : Json();
    if (!spots.is_array() || spots.size() < 8 || spots.size() > 100)
      fail(prefix + " 的路徑節點數必須為 8 至 100。");
    std::set<std::pair<long long, long long>> distinct;
    int n = 0;
    for (const Json& spot : spots) {
      const std::string where = prefix + " 第 " + std::to_string(++n) + " 個節點";
      // Elements after the third are allowed and ignored.
      if (!spot.is_array() || spot.size() < 3) fail(where + "格式無效。");
      if (!is_real_number(spot[0]) || !is_real_number(spot[1])) fail(where + "座標無效。");
      const double lat = spot[0].get<double>(), lng = spot[1].get<double>();
      if (!std::isfinite(lat) || !std::isfinite(lng) || lat < -90 || lat > 90 || lng < -180 ||
          lng > 180)
        fail(where + "超出座標範圍。");
      if (!spot[2].is_string() || is_blank(spot[2].get<std::string>()) ||
          utf8_length(spot[2].get<std::string>()) > 200)
        fail(where + "名稱無效。");
      // Points are compared as integer millionths: 25.0330001 and 25.0330004 both round to
      // 25033000 and count as one point.
      distinct.emplace(round6(lat), round6(lng));
    }
    if (distinct.size() < 8) fail(prefix + " 的有效節點不足。");
    categories.insert(city["category"].get<std::string>());
  }
  if (categories.size() < 3) fail("城市散步資料至少需要三個非空分類。");
}

}  // namespace

// --- crypto helpers ----------------------------------------------------------

bool base64_decode_strict(const std::string& text, std::string& out) {
  out.clear();
  // The length must be a non-zero multiple of 4, and '=' may appear only in the last two places.
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - pad; ++i)
    if (!is_base64_char(text[i])) return false;
  // Every 4 characters decode to 3 bytes. EVP_DecodeBlock counts the padded positions as output
  // bytes, so pad is subtracted afterwards: a 4-character text with one '=' gives 3 - 1 = 2 bytes.
  out.resize(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return false;
  out.resize(static_cast<std::size_t>(n) - pad);
  // Non-canonical trailing bits are refused too: re-encoding must give the text back.
  return base64_encode(out) == text;
}

std::string base64_encode(const std::string& bytes) {
  // The +1 leaves room for the NUL that EVP_EncodeBlock writes, and n does not include it. For 2
  // bytes: 4 * 1 + 1 = 5.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool verify_ecdsa_sha256(const std::string& public_key_pem, const std::string& message,
                         const std::string& der_signature) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), &BIO_free);
  // A key that cannot be read returns false, but a readable key of the wrong type throws with its
  // own message.
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return false;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC)
    throw DataUpdateError("資料 manifest public key 類型無效。");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return false;
  // The signature must be DER-encoded, and SHA-256 is applied to the message inside
  // EVP_DigestVerify.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der_signature.data()),
                          der_signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// --- manifest ----------------------------------------------------------------

std::string _manifest_signature_input(const RuntimeDataManifest& m) {
  // Files are sorted by name through pointers, so the signed text does not depend on the order in
  // the manifest. Each line holds name, url, sha256 and size, separated by tabs; a.json of size 10
  // adds "a.json\t<url>\t<hash>\t10\n".
  std::vector<const ManifestFile*> files;
  for (const auto& f : m.files) files.push_back(&f);
  std::sort(files.begin(), files.end(),
            [](const ManifestFile* a, const ManifestFile* b) { return a->name < b->name; });
  // schema_version is fixed at 1 in the text, matching the only schema parse_runtime_manifest
  // accepts.
  std::string text = "schema_version=1\ndata_version=" + m.data_version +
                     "\ngenerated_at=" + m.generated_at + "\n";
  for (const ManifestFile* f : files)
    text += f->name + "\t" + f->url + "\t" + f->sha256 + "\t" + std::to_string(f->size) + "\n";
  return text;
}

Json manifest_to_json(const RuntimeDataManifest& m) {
  Json files = Json::array();
  for (const auto& f : m.files)
    files.push_back({{"name", f.name}, {"url", f.url}, {"sha256", f.sha256}, {"size", f.size}});
  return {{"schema_version", 1},
          {"data_version", m.data_version},
          {"generated_at", m.generated_at},
          {"signature_algorithm", RUNTIME_DATA_SIGNATURE_ALGORITHM},
          {"signature", m.signature},
          {"files", files}};
}

RuntimeDataManifest parse_runtime_manifest(const Json& payload, const std::string& public_key_pem,
                                           const std::vector<std::string>& trusted_hosts) {
  if (!payload.is_object()) fail("資料 manifest 必須是 JSON object。");
  auto field = [&](const char* key) { return payload.contains(key) ? payload[key] : Json(); };
  const Json schema = field("schema_version");
  // is_number keeps true out; 1.0 compares equal to 1 and passes.
  if (!schema.is_number() || schema != 1) fail("不支援的資料 manifest schema_version。");
  const Json version = field("data_version");
  if (!version.is_string() || !is_data_version(version.get<std::string>()))
    fail("資料版本格式無效。");
  const Json generated = field("generated_at");
  if (!generated.is_string() || utf8_length(generated.get<std::string>()) > 64)
    fail("資料產生時間格式無效。");
  const Json files = field("files");
  if (!files.is_array() || files.empty()) fail("資料 manifest 沒有檔案。");
  // A missing field reads as null, which never equals the algorithm name.
  if (field("signature_algorithm") != RUNTIME_DATA_SIGNATURE_ALGORITHM)
    fail("資料 manifest 簽章演算法無效。");
  const Json signature = field("signature");
  if (!signature.is_string() || signature.get_ref<const std::string&>().size() > 256 ||
      !is_signature_text(signature.get<std::string>()))
    fail("資料 manifest 簽章格式無效。");

  // files is filled by the loop below; the signature is kept as text until the final decode.
  RuntimeDataManifest m{
      version.get<std::string>(), generated.get<std::string>(), {}, signature.get<std::string>()};
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (const Json& entry : files) {
    if (!entry.is_object()) fail("資料 manifest 的檔案項目格式無效。");
    auto get = [&](const char* key) { return entry.contains(key) ? entry[key] : Json(); };
    const Json name = get("name");
    // A null name is reported as None, and other non-string names as their JSON text.
    const std::string name_text = name.is_null() ? "None" : value_text(name);
    if (!name.is_string() || !is_runtime_data_file(name.get<std::string>()) ||
        seen.count(name.get<std::string>()))
      fail("不允許或重複的資料檔案：" + name_text);
    seen.insert(name_text);
    const Json url = get("url");
    if (!url.is_string()) fail(name_text + " 缺少下載網址。");
    _validate_https_url(url.get<std::string>(), trusted_hosts);
    if (!is_sha256_hex(get("sha256"))) fail(name_text + " 的 SHA-256 無效。");
    const auto size = json_integer(get("size"));
    if (!size || *size < 1 || static_cast<std::uint64_t>(*size) > MAX_FILE_BYTES)
      fail(name_text + " 的檔案大小無效。");
    total += static_cast<std::uint64_t>(*size);
    m.files.push_back({name_text, url.get<std::string>(), get("sha256").get<std::string>(),
                       static_cast<std::uint64_t>(*size)});
  }
  // Missing names are sorted so that the message lists them in a stable order.
  std::vector<std::string> missing;
  for (const char* required : RUNTIME_DATA_FILES)
    if (!seen.count(required)) missing.emplace_back(required);
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    std::string joined;
    for (const auto& n : missing) joined += (joined.empty() ? "" : ", ") + n;
    fail("資料 manifest 缺少必要檔案：" + joined);
  }
  // The total is checked only after every entry has passed its own size check.
  if (total > MAX_TOTAL_BYTES) fail("資料 manifest 的總大小超過安全限制。");

  // The signature is checked last, over the parsed values rather than the raw JSON, so member
  // order and whitespace in the payload do not affect it.
  std::string der;
  if (!base64_decode_strict(m.signature, der) ||
      !verify_ecdsa_sha256(public_key_pem, _manifest_signature_input(m), der))
    fail("資料 manifest 簽章驗證失敗。");
  return m;
}

namespace {

template <class CheckAirports>
void check_payload(const std::string& name, const Json& payload, CheckAirports&& airports) {
  // Only the three named files have content checks; any other name passes once its root is an
  // object or array. The airport check is passed in because the parsed and streamed paths check
  // airports differently.
  if (!payload.is_object() && !payload.is_array()) fail(name + " 的 JSON root 類型無效。");
  try {
    if (name == "airports.json") {
      airports();
    } else if (name == "poi_tags.json") {
      validate_poi_tag_catalog(payload);
    } else if (name == "city_walk_areas.json") {
      validate_city_walk_areas(payload);
    }
  } catch (const AirportCatalogError& e) {
    // The catalog error keeps its message but becomes a DataUpdateError, so callers catch a single
    // type.
    fail(e.what());
  } catch (const PoiTagCatalogError& e) {
    fail(e.what());
  }
}

JsonKeepRule keep(JsonKeepRule::Mode mode, const char* name = "",
                  std::initializer_list<const char*> whole_members = {}) {
  JsonKeepRule rule(mode, name);
  for (const char* member : whole_members)
    rule.members.emplace_back(JsonKeepRule::Mode::whole, member);
  return rule;
}

// What each file's validator reads; everything else is only checked as JSON.
JsonKeepRule keep_rule_for(const std::string& name, AirportRowCheck& rows) {
  using Mode = JsonKeepRule::Mode;
  if (name == "airports.json") return airport_catalog_keep_rule(rows);
  if (name == "poi_tags.json") {
    // For poi_tags.json, schemaVersion is kept whole, and in each of the two groups label, tags
    // and icons are kept whole; all other members are only checked as JSON.
    JsonKeepRule rule = keep(Mode::members, "", {"schemaVersion"});
    for (const char* group : {"postcard", "decor"})
      rule.members.push_back(keep(Mode::members, group, {"label", "tags", "icons"}));
    return rule;
  }
  // For any other name, only the root's type is kept, which leaves {} for an object root and []
  // for an array root. For city_walk_areas.json, every city key falls under others and keeps its
  // four fields whole.
  JsonKeepRule rule = keep(Mode::members);
  if (name == "city_walk_areas.json")
    rule.others.push_back(
        keep(Mode::members, "", {"category", "countryCode", "timeZone", "hotspots"}));
  return rule;
}

}  // namespace

void validate_runtime_data_payload(const std::string& name, const Json& payload) {
  check_payload(name, payload, [&] { (void)validate_airport_catalog(payload); });
}

void validate_runtime_data_stream(const std::string& name, std::istream& in) {
  // rows is passed by reference both to the airport keep rule and to
  // validate_streamed_airport_catalog, so both must see this same object.
  AirportRowCheck rows;
  const JsonKeepRule rule = keep_rule_for(name, rows);
  Json pruned;
  try {
    pruned = read_pruned_json(in, rule);
  } catch (const JsonStreamError&) {
    // Syntax, UTF-8 and number-range errors all become this one message.
    fail(name + " 不是有效的 UTF-8 JSON。");
  }
  check_payload(name, pruned, [&] { validate_streamed_airport_catalog(pruned, rows); });
}

void validate_runtime_data_file(const std::string& name, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gets the same message as invalid JSON.
  if (!in) fail(name + " 不是有效的 UTF-8 JSON。");
  validate_runtime_data_stream(name, in);
}

}  // namespace tarvolo
