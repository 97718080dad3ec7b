#include "common/dev_settings.h"

#include <cstdlib>

#include "common/run_mode.h"
#include "common/text.h"

namespace tarvolo {

DevRunSettings dev_run_settings_for(bool packaged, const EnvLookup& env) {
  DevRunSettings settings;
  if (packaged) return settings;
  if (auto hosts = env(DEV_TRUSTED_HOSTS_ENV)) {
    std::string_view rest = *hosts;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string host = ascii_lower(trim_ascii(rest.substr(0, comma)));
      if (!host.empty()) settings.trusted_hosts.push_back(host);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  auto path_of = [&](const char* name) -> std::optional<std::filesystem::path> {
    auto value = env(name);
    if (!value || trim_ascii(*value).empty()) return std::nullopt;
    return std::filesystem::path(*value);
  };
  settings.ca_file = path_of(DEV_CA_FILE_ENV);
  settings.data_public_key_file = path_of(DEV_DATA_PUBLIC_KEY_FILE_ENV);
  if (auto url = env(DEV_POI_URL_ENV); url && !trim_ascii(*url).empty())
    settings.poi_url = std::string(trim_ascii(*url));
  settings.events_file = path_of(DEV_EVENTS_FILE_ENV);
  if (auto url = env(DEV_TSS_URL_ENV); url && !trim_ascii(*url).empty())
    settings.tss_url = std::string(trim_ascii(*url));
  if (auto bus = env(DEV_GEOCLUE_BUS_ENV); bus && !trim_ascii(*bus).empty())
    settings.geoclue_bus = std::string(trim_ascii(*bus));
  if (auto target = env(DEV_UPDATE_TARGET_ENV); target && !trim_ascii(*target).empty())
    settings.update_target = ascii_lower(trim_ascii(*target));
  return settings;
}

DevRunSettings dev_run_settings() {
  return dev_run_settings_for(is_packaged_run(),
                              [](const char* name) -> std::optional<std::string> {
                                const char* v = std::getenv(name);
                                if (!v) return std::nullopt;
                                return std::string(v);
                              });
}

}  // namespace tarvolo
