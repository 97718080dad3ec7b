#include "common/deployment.h"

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

const std::string& built_in_data_public_key() {
  static const std::string pem = deployment_config::DATA_PUBLIC_KEY_PEM;
  return pem;
}

}  // namespace tarvolo
