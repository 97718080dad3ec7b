#include "engine/ios/image_signing.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "common/deployment.h"
#include "common/http_client.h"
#include "common/text.h"
#include "common/url_trust.h"

namespace tarvolo::ios {
namespace {

using Kind = ImageSigningError::Kind;
// A ticket answer is a few kilobytes; an error page may be larger, never this.
constexpr size_t MAX_ANSWER_BYTES = 1024 * 1024;
// The client name the signing service knows requests by.
constexpr const char* CLIENT_VERSION = "libauthinstall-1104.0.9";

// Iterates a dictionary: `visit(key, value)` for each entry, in order.
template <typename Visit>
void for_each_entry(plist_t dict, Visit visit) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(dict, &iter);
  while (iter) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, iter, &key, &value);
    if (!key) break;
    const std::string name = key;
    std::free(key);
    visit(name, value);
  }
  std::free(iter);
}

bool is_true(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

// A board or chip id as the manifest writes it: "0x0C" (a string in any base
// strtoull reads) or an integer.
std::optional<uint64_t> manifest_number(plist_t node) {
  if (!node) return std::nullopt;
  if (plist_get_node_type(node) == PLIST_UINT) {
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return value;
  }
  if (plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  // By pointer and length: libplist asserts on a string with a NUL inside
  // when asked for a copy.
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (!text || length == 0 || length > 32) return std::nullopt;
  const std::string digits(text, length);
  if (digits.find('\0') != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const uint64_t value = std::strtoull(digits.c_str(), &end, 0);
  if (!end || *end != '\0') return std::nullopt;
  return value;
}

plist_t matching_identity(plist_t build_manifest, const PersonalizationIdentifiers& phone) {
  plist_t identities =
      build_manifest ? plist_dict_get_item(build_manifest, "BuildIdentities") : nullptr;
  if (!identities || plist_get_node_type(identities) != PLIST_ARRAY)
    throw ImageSigningError(Kind::bad_manifest, "BuildManifest.plist has no BuildIdentities");
  for (uint32_t i = 0; i < plist_array_get_size(identities); ++i) {
    plist_t identity = plist_array_get_item(identities, i);
    if (plist_get_node_type(identity) != PLIST_DICT) continue;
    if (manifest_number(plist_dict_get_item(identity, "ApBoardID")) == phone.board_id &&
        manifest_number(plist_dict_get_item(identity, "ApChipID")) == phone.chip_id)
      return identity;
  }
  throw ImageSigningError(Kind::no_matching_identity,
                          "BuildManifest.plist has no identity for board " +
                              std::to_string(phone.board_id) + " and chip " +
                              std::to_string(phone.chip_id));
}

// The request rules compare the device's modes with fixed values; a
// production phone in secure mode that takes Image4 tickets.
bool rule_applies(plist_t conditions) {
  bool applies = true;
  for_each_entry(conditions, [&](const std::string& key, plist_t value) {
    const bool known = key == "ApRawProductionMode" || key == "ApCurrentProductionMode" ||
                       key == "ApRawSecurityMode" || key == "ApRequiresImage4";
    // Conditions on modes this device does not report never hold.
    if (!known || !is_true(value)) applies = false;
  });
  return applies;
}

void apply_request_rules(plist_t entry, plist_t rules) {
  if (!rules || plist_get_node_type(rules) != PLIST_ARRAY) return;
  for (uint32_t i = 0; i < plist_array_get_size(rules); ++i) {
    plist_t rule = plist_array_get_item(rules, i);
    if (plist_get_node_type(rule) != PLIST_DICT ||
        !rule_applies(plist_dict_get_item(rule, "Conditions")))
      continue;
    for_each_entry(plist_dict_get_item(rule, "Actions"),
                   [&](const std::string& key, plist_t value) {
                     // 255 means "leave as it is".
                     if (plist_get_node_type(value) == PLIST_UINT) {
                       uint64_t number = 0;
                       plist_get_uint_val(value, &number);
                       if (number == 255) return;
                     }
                     plist_dict_set_item(entry, key.c_str(), plist_copy(value));
                   });
  }
}

// The value of `name` in the form body, up to the next '&' (none: absent).
std::optional<std::string_view> form_field(std::string_view body, std::string_view name) {
  size_t at = 0;
  while (at <= body.size()) {
    const size_t end = std::min(body.find('&', at), body.size());
    const std::string_view pair = body.substr(at, end - at);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

PlistPtr build_signing_request(plist_t build_manifest, const PersonalizationIdentifiers& phone,
                               uint64_t ecid, std::string_view nonce,
                               std::string_view request_uuid) {
  plist_t identity = matching_identity(build_manifest, phone);
  plist_t manifest = plist_dict_get_item(identity, "Manifest");
  if (!manifest || plist_get_node_type(manifest) != PLIST_DICT)
    throw ImageSigningError(Kind::bad_manifest, "the build identity has no Manifest");

  PlistPtr request(plist_new_dict());
  plist_t r = request.get();
  plist_dict_set_item(r, "@HostPlatformInfo", plist_new_string("mac"));
  plist_dict_set_item(r, "@VersionInfo", plist_new_string(CLIENT_VERSION));
  plist_dict_set_item(r, "@UUID", plist_new_string(std::string(request_uuid).c_str()));
  for_each_entry(phone.all.get(), [&](const std::string& key, plist_t value) {
    if (key.starts_with("Ap,")) plist_dict_set_item(r, key.c_str(), plist_copy(value));
  });
  plist_dict_set_item(r, "@ApImg4Ticket", plist_new_bool(1));
  plist_dict_set_item(r, "@BBTicket", plist_new_bool(1));
  plist_dict_set_item(r, "ApBoardID", plist_new_uint(phone.board_id));
  plist_dict_set_item(r, "ApChipID", plist_new_uint(phone.chip_id));
  plist_dict_set_item(r, "ApECID", plist_new_uint(ecid));
  plist_dict_set_item(r, "ApNonce", plist_new_data(nonce.data(), nonce.size()));
  plist_dict_set_item(r, "ApProductionMode", plist_new_bool(1));
  plist_dict_set_item(r, "ApSecurityDomain", plist_new_uint(1));
  plist_dict_set_item(r, "ApSecurityMode", plist_new_bool(1));
  plist_dict_set_item(r, "SepNonce", plist_new_data(std::string(20, '\0').data(), 20));
  plist_dict_set_item(r, "UID_MODE", plist_new_bool(0));

  // The phone's signing rules come with the trust cache entry and apply to
  // every entry, as the maker's own tools do.
  plist_t trust_cache = plist_dict_get_item(manifest, "LoadableTrustCache");
  plist_t trust_info = trust_cache ? plist_dict_get_item(trust_cache, "Info") : nullptr;
  plist_t rules = trust_info ? plist_dict_get_item(trust_info, "RestoreRequestRules") : nullptr;
  for_each_entry(manifest, [&](const std::string& key, plist_t entry) {
    if (plist_get_node_type(entry) != PLIST_DICT || !plist_dict_get_item(entry, "Info")) return;
    if (!is_true(plist_dict_get_item(entry, "Trusted"))) return;
    plist_t copy = plist_copy(entry);
    plist_dict_remove_item(copy, "Info");
    apply_request_rules(copy, rules);
    if (!plist_dict_get_item(copy, "Digest"))
      plist_dict_set_item(copy, "Digest", plist_new_data("", 0));
    plist_dict_set_item(r, key.c_str(), copy);
  });
  return request;
}

std::string ticket_from_signing_answer(std::string_view body) {
  const auto status = form_field(body, "STATUS");
  const auto message = form_field(body, "MESSAGE");
  if (!status || !message)
    throw ImageSigningError(Kind::bad_answer,
                            "the signing service's answer has no STATUS and MESSAGE");
  if (*status != "0" || *message != "SUCCESS")
    throw ImageSigningError(Kind::refused,
                            "the signing service refused: STATUS=" + std::string(*status) + " " +
                                std::string(message->substr(0, 200)));
  // The plist is the rest of the body: it may hold '&' itself.
  const size_t at = body.find("REQUEST_STRING=");
  if (at == std::string_view::npos)
    throw ImageSigningError(Kind::bad_answer, "the signing service's answer has no REQUEST_STRING");
  const std::string_view xml = body.substr(at + 15);
  if (xml.find("<plist") == std::string_view::npos)
    throw ImageSigningError(Kind::bad_answer,
                            "the signing service's REQUEST_STRING is not a property list");
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  PlistPtr answer(node);
  plist_t ticket = node && plist_get_node_type(node) == PLIST_DICT
                       ? plist_dict_get_item(node, "ApImg4Ticket")
                       : nullptr;
  if (!ticket || plist_get_node_type(ticket) != PLIST_DATA)
    throw ImageSigningError(Kind::bad_answer, "the signing service's answer holds no ApImg4Ticket");
  uint64_t size = 0;
  const char* bytes = plist_get_data_ptr(ticket, &size);
  if (!bytes || size == 0)
    throw ImageSigningError(Kind::bad_answer, "the signing service's ticket is empty");
  return std::string(bytes, size);
}

SigningService default_signing_service() {
  SigningService service;
  service.url = tss_service_url();
  service.trusted_hosts = trusted_tss_hosts();
  return service;
}

std::string fetch_signing_ticket(HttpClient& http, const SigningService& service, plist_t request) {
  if (!is_https_on_hosts(service.url, service.trusted_hosts))
    throw ImageSigningError(Kind::unreachable,
                            "the signing service's address is not a trusted https address");
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(request, &xml, &length);
  if (!xml) throw ImageSigningError(Kind::bad_manifest, "the signing request could not be written");
  HttpRequest http_request;
  http_request.url = service.url;
  http_request.post_body = std::string(xml, length);
  plist_to_xml_free(xml);
  http_request.headers = {{"Cache-Control", "no-cache"},
                          {"Content-Type", "text/xml; charset=\"utf-8\""},
                          {"User-Agent", "InetURL/1.0"}};
  http_request.timeout = service.timeout;
  http_request.total_timeout = service.timeout;
  http_request.max_body_bytes = MAX_ANSWER_BYTES;
  const auto& hosts = service.trusted_hosts;
  http_request.check_redirect = [&hosts](const std::string& target) {
    if (!is_https_on_hosts(target, hosts))
      throw ImageSigningError(Kind::unreachable,
                              "the signing service redirected to an untrusted address");
  };
  std::string body;
  try {
    body = http_fetch_text(http, http_request);
  } catch (const HttpError& error) {
    throw ImageSigningError(
        Kind::unreachable,
        std::string("the signing service could not be reached: ") + error.what());
  }
  return ticket_from_signing_answer(body);
}

}  // namespace tarvolo::ios
