/*
 * Fetches one random point of interest from a remote POI service over HTTPS, and provides a
 * bundled starter pack for when that fails. roll_cloud_poi posts a normalised body and streams the
 * reply under size and redirect checks. It turns each failure into a CloudPoiError with a code, a
 * retryable flag and a starter-fallback flag, then validates the POI. load_starter_pois reads and
 * validates the bundled file into group and tag lists. choose_starter_poi narrows those by tag,
 * UTC offset, region and recent names before a random pick, and DiceHistory keeps the most recent
 * rolled names under a mutex.
 */
#include "content/cloud_poi.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "common/deployment.h"
#include "common/desktop_runtime.h"
#include "common/dev_settings.h"
#include "common/http_client.h"
#include "common/json_values.h"
#include "common/secure_random.h"
#include "common/text.h"
#include "common/unicode_chars.h"
#include "common/url_trust.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;

// These texts become what() of CloudPoiError and are shown to the user.
constexpr const char* NETWORK_ERROR = "目前無法連上地標服務，已切換為有限備用地標。";
constexpr const char* UNTRUSTED_REDIRECT = "地標服務重新導向到不受信任的網址。";
constexpr const char* TOO_LARGE = "地標服務回傳資料過大。";
constexpr const char* BAD_FORMAT = "地標服務回傳格式異常。";
constexpr const char* BAD_COORDINATES = "地標服務回傳了無效座標。";
constexpr const char* DEFAULT_FAILURE = "目前無法取得雲端地標，請稍後重試。";
constexpr const char* STARTER_UNREADABLE = "有限備用地標檔案遺失或損壞。";
constexpr const char* STARTER_INVALID = "有限備用地標格式無效。";
constexpr const char* STARTER_TAG_TOO_LARGE = "有限備用地標超過單分類上限。";
constexpr const char* STARTER_TOTAL = "有限備用地標總量異常。";
constexpr const char* STARTER_EMPTY = "有限備用地標沒有符合條件的資料。";

// JSON numbers and decimal text; booleans are not numbers here.
std::optional<double> number_of(const Json* value) {
  // Excluding booleans here means a boolean lat or tz is treated as missing and never reaches
  // json_number.
  if (!value || value->is_boolean()) return std::nullopt;
  return json_number(value);
}

// Missing and null give empty text; other non-strings are serialised, so a numeric tag 5 becomes
// "5".
std::string text_of(const Json& object, const char* key) {
  const Json* v = json_member(object, key);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

// Anything but false, null, zero and empty values counts as true.
// A marker for an error answer whose body cannot serve as a payload.
struct UnreadableErrorBody {};

}  // namespace

// A development-run URL wins. The default uses the first service host, so poi_service_hosts must
// not be empty.
std::string POI_ROLL_URL() {
  if (auto url = dev_run_settings().poi_url) return *url;
  return "https://" + poi_service_hosts().front() + "/poi/roll";
}

std::vector<std::string> trusted_poi_hosts() {
  std::vector<std::string> hosts = poi_service_hosts();
  for (auto& host : dev_run_settings().trusted_hosts) hosts.push_back(host);
  return hosts;
}

std::string _cloud_request_body(const Json& params) {
  // A non-object params becomes an empty object. group is forced to decor or postcard, and count
  // and tz_tolerance are overwritten whatever the caller sent.
  Json body = params.is_object() ? params : Json::object();
  const Json* group = json_member(body, "group");
  body["group"] =
      group && group->is_string() && group->get<std::string>() == "decor" ? "decor" : "postcard";
  body["count"] = 1;
  body["tz_tolerance"] = SAME_OFFSET_TOLERANCE_HOURS;
  // Compact output with ensure_ascii escapes every non-ASCII character, and invalid UTF-8 in
  // caller strings is replaced instead of throwing.
  return body.dump(-1, ' ', true, Json::error_handler_t::replace);
}

PoiRecord _validate_poi(const Json& raw) {
  // Format failures are retryable but leave the starter-fallback flag at its default false.
  if (!raw.is_object()) throw CloudPoiError(BAD_FORMAT, "invalid_poi_response", true);
  const auto lat = number_of(json_member(raw, "lat"));
  const auto lng = number_of(json_member(raw, "lng"));
  const std::string name = trim(text_of(raw, "name"));
  // Coordinates must be finite and within ±90 and ±180, and the trimmed name must not be empty;
  // any of these failures gives the same message.
  if (!lat || !lng || !std::isfinite(*lat) || !std::isfinite(*lng) || *lat < -90 || *lat > 90 ||
      *lng < -180 || *lng > 180 || name.empty())
    throw CloudPoiError(BAD_COORDINATES, "invalid_poi_response", true);
  PoiRecord poi;
  poi.lat = *lat;
  poi.lng = *lng;
  poi.name = truncate_chars(name, 240);
  poi.city = truncate_chars(text_of(raw, "city"), 240);
  poi.tag = truncate_chars(text_of(raw, "tag"), 48);
  poi.tagName = truncate_chars(text_of(raw, "tagName"), 120);
  const Json* group = json_member(raw, "group");
  poi.group =
      group && group->is_string() && group->get<std::string>() == "decor" ? "decor" : "postcard";
  const auto tz = number_of(json_member(raw, "tz"));
  // A missing or non-finite tz becomes 0, so offset matching treats the POI as UTC.
  poi.tz = tz && std::isfinite(*tz) ? *tz : 0.0;
  return poi;
}

CloudPoiError _error_from_payload(const Json& payload, int status) {
  std::string code = text_of(payload, "code");
  if (code.empty()) code = "poi_request_failed";
  std::string message = text_of(payload, "error");
  if (message.empty()) message = DEFAULT_FAILURE;
  // The same flag decides retry and starter fallback: a 5xx or either service code gets both, and
  // any other 4xx gets neither.
  const bool retryable =
      status >= 500 || code == "service_error" || code == "poi_database_unavailable";
  return CloudPoiError(message, code, retryable, retryable, status);
}

PoiRecord roll_cloud_poi(const Json& params, const CloudPoiOptions& options) {
  const auto http = options.http ? options.http : make_http_client();
  const auto hosts = options.trusted_hosts ? *options.trusted_hosts : trusted_poi_hosts();
  HttpRequest request;
  request.url = options.url ? *options.url : POI_ROLL_URL();
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.post_body = _cloud_request_body(params);
  request.timeout = options.timeout;
  // One small answer: the whole roll, not only each stall, is bounded.
  request.total_timeout = options.timeout;
  // Error statuses reach the callbacks instead of failing the fetch, so their JSON bodies can be
  // read below.
  request.deliver_error_status = true;
  // Every redirect target must be HTTPS on a trusted host; hosts is captured by reference and
  // outlives the fetch.
  request.check_redirect = [&hosts](const std::string& target) {
    if (!is_https_on_hosts(target, hosts))
      throw CloudPoiError(UNTRUSTED_REDIRECT, "untrusted_redirect", true, true);
  };

  long status = 0;
  std::string body;
  try {
    http->fetch(
        request,
        [&](std::string_view piece) {
          body.append(piece);
          if (body.size() > MAX_RESPONSE_BYTES) {
            // On an error status the oversized body is dropped and treated as empty: a 503 with a
            // 300 KB body becomes a retryable poi_request_failed.
            if (status >= 300) throw UnreadableErrorBody{};
            throw CloudPoiError(TOO_LARGE, "response_too_large", true);
          }
        },
        [&](const HttpResponseInfo& info) {
          status = info.status;
          // A declared Content-Length above the cap aborts before any body is read.
          if (info.content_length && *info.content_length > MAX_RESPONSE_BYTES) {
            if (status >= 300) throw UnreadableErrorBody{};
            throw CloudPoiError(TOO_LARGE, "response_too_large", true);
          }
        });
  } catch (const CloudPoiError&) {
    throw;
  } catch (const UnreadableErrorBody&) {
    throw _error_from_payload(Json::object(), static_cast<int>(status));
  } catch (const std::exception&) {
    // Connection, TLS, time-out, a malformed header: the service is not reachable.
    throw CloudPoiError(NETWORK_ERROR, "poi_network_error", true, true);
  }

  // Parsing without exceptions: bad JSON gives a discarded value instead of throwing.
  const Json payload = Json::parse(body, nullptr, false);
  const bool is_object = !payload.is_discarded() && payload.is_object();
  // Non-2xx statuses become errors even without a JSON body, and the status decides retryability.
  if (status < 200 || status > 299)
    throw _error_from_payload(is_object ? payload : Json::object(), static_cast<int>(status));
  if (!is_object) throw CloudPoiError(BAD_FORMAT, "invalid_poi_response", true);
  // A 2xx reply must mark both success and allowed as truthy. Otherwise its own code and error
  // text are used with status 200, so only the two service codes make it retryable.
  if (!json_truthy(json_member(payload, "success")) ||
      !json_truthy(json_member(payload, "allowed")))
    throw _error_from_payload(payload, 200);
  const Json* poi = json_member(payload, "poi");
  // A missing poi validates a null value, which fails as BAD_FORMAT.
  return _validate_poi(poi ? *poi : Json());
}

StarterPack load_starter_pois(const std::optional<std::filesystem::path>& path) {
  const std::filesystem::path file = path ? *path : get_resource_dir() / "data" / STARTER_FILE;
  Json doc;
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("missing");
    std::ostringstream text;
    text << in.rdbuf();
    doc = Json::parse(text.str());
  } catch (const std::exception&) {
    throw CloudPoiError(STARTER_UNREADABLE, "starter_pack_invalid");
  }
  const Json* groups = json_member(doc, "groups");
  if (!groups || !groups->is_object()) throw CloudPoiError(STARTER_INVALID, "starter_pack_invalid");
  StarterPack pack;
  std::size_t total = 0;
  // Both groups must exist; any other group in the file is ignored.
  for (const char* name : {"postcard", "decor"}) {
    const Json* group = json_member(*groups, name);
    if (!group || !group->is_object())
      throw CloudPoiError(std::string("備用地標缺少 ") + name + " 分組。", "starter_pack_invalid");
    auto& lists = pack[name];
    for (const auto& [tag, entries] : group->items()) {
      if (!entries.is_array()) throw CloudPoiError(STARTER_INVALID, "starter_pack_invalid");
      std::vector<PoiRecord> records;
      // One invalid POI fails the whole pack, because _validate_poi throws.
      for (const auto& entry : entries) records.push_back(_validate_poi(entry));
      if (records.size() > MAX_STARTER_POIS_PER_TAG)
        throw CloudPoiError(STARTER_TAG_TOO_LARGE, "starter_pack_too_large");
      total += records.size();
      lists[tag] = std::move(records);
    }
  }
  // Every tag list counts toward the 1 to 1000 total, _all included, so a POI listed under both
  // its tag and _all counts twice.
  if (total < 1 || total > MAX_STARTER_POIS)
    throw CloudPoiError(STARTER_TOTAL, "starter_pack_too_large");
  return pack;
}

PoiRecord choose_starter_poi(const StarterPack& pack, const std::string& group,
                             const std::string& tag, std::optional<double> tz, bool exclude_taiwan,
                             const std::set<std::string>& recent_names) {
  // Any group other than decor is treated as postcard.
  const std::string group_key = group == "decor" ? "decor" : "postcard";
  std::vector<const PoiRecord*> candidates;
  if (auto g = pack.find(group_key); g != pack.end()) {
    // An empty tag goes straight to the _all list, and a missing or empty tag list also falls back
    // to _all.
    auto list = tag.empty() ? g->second.end() : g->second.find(tag);
    if (list == g->second.end() || list->second.empty()) list = g->second.find("_all");
    if (list != g->second.end())
      for (const auto& poi : list->second) candidates.push_back(&poi);
  }
  // Every filter is soft: it applies only when someone is left.
  auto narrow = [&](auto keep) {
    std::vector<const PoiRecord*> kept;
    for (const auto* poi : candidates)
      if (keep(*poi)) kept.push_back(poi);
    if (!kept.empty()) candidates = std::move(kept);
  };
  // This tag filter matters after a fallback to _all, where entries of other tags are mixed in.
  if (!tag.empty()) narrow([&](const PoiRecord& p) { return p.tag == tag; });
  // Both offsets round to quarter hours and must differ by at most 0.75 h. A user offset of 8
  // drops a POI at 9 when some POI within range remains, and an unknown user offset matches none,
  // which leaves the list unchanged.
  narrow([&](const PoiRecord& p) { return _is_same_utc_offset(p.tz, tz); });
  if (exclude_taiwan) narrow([](const PoiRecord& p) { return !_is_taiwan(p.lat, p.lng); });
  narrow([&](const PoiRecord& p) { return !recent_names.count(p.name); });
  if (candidates.empty()) throw CloudPoiError(STARTER_EMPTY, "starter_pack_empty");
  return *candidates[random_below(candidates.size())];
}

std::optional<double> _parse_tz_offset(std::optional<double> hours) {
  // Quarter rounding: 5.6 × 4 = 22.4 rounds to 22, giving 5.5, while 0.125 × 4 = 0.5 rounds to the
  // even 0.
  if (!hours || !std::isfinite(*hours)) return std::nullopt;
  // nearbyint rounds a half to the even neighbour in the default mode.
  return std::nearbyint(*hours * 4.0) / 4.0;
}

std::optional<double> _parse_tz_offset(const Json* value) {
  // Missing and null both mean the offset is unknown.
  if (!value || value->is_null()) return std::nullopt;
  return _parse_tz_offset(number_of(value));
}

bool _is_same_utc_offset(std::optional<double> candidate, std::optional<double> user) {
  const auto a = _parse_tz_offset(candidate);
  const auto b = _parse_tz_offset(user);
  return a && b && std::fabs(*a - *b) <= SAME_OFFSET_TOLERANCE_HOURS;
}

bool _truthy(const std::optional<std::string>& value) {
  if (!value) return false;
  // Only these spellings, in any ASCII case and with surrounding ASCII space, are true; "2" or
  // "enabled" are false.
  const std::string v = ascii_lower(trim_ascii(*value));
  return v == "1" || v == "y" || v == "on" || v == "yes" || v == "true";
}

bool _is_taiwan(double lat, double lng) {
  // A latitude and longitude box; non-finite coordinates never fall inside it.
  return std::isfinite(lat) && std::isfinite(lng) && lat >= 21.5 && lat <= 25.6 && lng >= 119.0 &&
         lng <= 122.3;
}

std::vector<std::string> DiceHistory::names() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so callers iterate without holding it.
  return {names_.begin(), names_.end()};
}

void DiceHistory::add(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Once more than _DICE_HISTORY_MAX names are held, the oldest drop off the front.
  names_.push_back(name);
  while (names_.size() > _DICE_HISTORY_MAX) names_.pop_front();
}

nlohmann::ordered_json DiceHistory::to_json() const {
  Json out = Json::array();
  // Goes through names(), so the lock is held only while copying.
  for (const auto& name : names()) out.push_back(name);
  return out;
}

}  // namespace tarvolo
