#include "common/deployment.h"

#include <cctype>

#include "common/deployment_config.h"
#include "common/dev_settings.h"

namespace tarvolo {

const std::vector<std::string>& update_service_hosts() {
  static const std::vector<std::string> hosts = {
      deployment_config::UPDATE_DOMAIN, std::string("www.") + deployment_config::UPDATE_DOMAIN,
      std::string("dl.") + deployment_config::UPDATE_DOMAIN};
  return hosts;
}

std::string update_service_www_host() { return update_service_hosts()[1]; }

std::vector<std::string> trusted_update_hosts() {
  std::vector<std::string> hosts = update_service_hosts();
  for (auto& host : dev_run_settings().trusted_hosts) hosts.push_back(host);
  return hosts;
}

std::vector<std::string> poi_service_hosts() {
  return {std::string("www.") + deployment_config::POI_DOMAIN, deployment_config::POI_DOMAIN};
}

std::string tss_service_url() {
  if (auto url = dev_run_settings().tss_url) return *url;
  return deployment_config::TSS_URL;
}

namespace {

// The host of an https address, lower-cased; none for anything else.
std::vector<std::string> host_of(std::string_view url) {
  if (!url.starts_with("https://")) return {};
  url.remove_prefix(8);
  std::string host(url.substr(0, url.find_first_of(":/?#")));
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.empty()) return {};
  return {host};
}

}  // namespace

std::vector<std::string> trusted_tss_hosts() {
  std::vector<std::string> hosts = host_of(deployment_config::TSS_URL);
  for (auto& host : dev_run_settings().trusted_hosts) hosts.push_back(host);
  return hosts;
}

DeveloperImagePins developer_image_pins() {
  DeveloperImagePins pins;
  pins.base_url = deployment_config::IOS_DEVELOPER_IMAGE_URL;
  pins.trusted_hosts = host_of(pins.base_url);
  for (auto& host : dev_run_settings().trusted_hosts) pins.trusted_hosts.push_back(host);
  std::vector<std::string> digests;
  std::string_view rest = deployment_config::IOS_DEVELOPER_IMAGE_SHA256;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    digests.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (digests.size() == 3) {
    pins.image_sha256 = digests[0];
    pins.trust_cache_sha256 = digests[1];
    pins.manifest_sha256 = digests[2];
  }
  return pins;
}

const std::string& built_in_data_public_key() {
  static const std::string pem = deployment_config::DATA_PUBLIC_KEY_PEM;
  return pem;
}

}  // namespace tarvolo
