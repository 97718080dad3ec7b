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
// Apple's image-signing service: the deployment's address, or
// TARVOLO_DEV_TSS_URL in a development run.
[[nodiscard]] std::string tss_service_url();
// The hosts its address may name: the deployment address's host plus, in a
// development run only, those of TARVOLO_DEV_TRUSTED_HOSTS.
[[nodiscard]] std::vector<std::string> trusted_tss_hosts();
// The developer disk image download: base address, the hosts it and its
// redirects may name (its own plus, in a development run, those of
// TARVOLO_DEV_TRUSTED_HOSTS), and the SHA-256 (hex) of its three files.
struct DeveloperImagePins {
  std::string base_url;
  std::vector<std::string> trusted_hosts;
  std::string image_sha256, trust_cache_sha256, manifest_sha256;
};
[[nodiscard]] DeveloperImagePins developer_image_pins();
// PEM (SubjectPublicKeyInfo) of the key that signs runtime-data manifests.
[[nodiscard]] const std::string& built_in_data_public_key();

}  // namespace tarvolo
