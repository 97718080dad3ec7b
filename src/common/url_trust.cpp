#include "common/url_trust.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "common/text.h"

namespace tarvolo {

bool is_https_on_hosts(const std::string& url, const std::vector<std::string>& hosts) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  const auto part = [&](CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || !value) return std::string();
    std::string out = value;
    curl_free(value);
    return out;
  };
  const std::string host = ascii_lower(part(CURLUPART_HOST));
  return ascii_lower(part(CURLUPART_SCHEME)) == "https" && !host.empty() &&
         std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

}  // namespace tarvolo
