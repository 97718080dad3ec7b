#pragma once
// Values fixed when Tarvolo is built for a deployment (CMake cache variables
// TARVOLO_UPDATE_DOMAIN and TARVOLO_DATA_PUBLIC_KEY_FILE). The defaults name
// a reserved .invalid domain, so an unconfigured build contacts nobody.

#include <string>
#include <vector>

namespace tarvolo {

// The update service's apex domain with its www and dl sub-domains.
[[nodiscard]] const std::vector<std::string>& update_service_hosts();
// The host that serves the manifests ("www." + apex).
[[nodiscard]] std::string update_service_www_host();
// The hosts a URL of the update service may name: the three above plus, in a
// development run only, those of TARVOLO_DEV_TRUSTED_HOSTS.
[[nodiscard]] std::vector<std::string> trusted_update_hosts();
// The POI service's web host ("www." + domain) and its bare domain.
[[nodiscard]] std::vector<std::string> poi_service_hosts();
// PEM (SubjectPublicKeyInfo) of the key that signs runtime-data manifests.
[[nodiscard]] const std::string& built_in_data_public_key();

}  // namespace tarvolo
