#pragma once
// Listing, presence checks and pairing of iPhones outside the persistent
// location connection. The underscored operations block; the others bound them
// with their budgets and may run on any number of threads at once.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/ios/device_services.h"
#include "engine/ios/query_runner.h"

namespace tarvolo::ios {

inline constexpr Seconds IOS_LIST_BUDGET{15.0};
inline constexpr Seconds IOS_CONNECTED_BUDGET{5.0};
inline constexpr Seconds IOS_PAIRING_BUDGET{30.0};

// One listed iPhone.
struct IosDeviceRecord {
  std::string udid;
  std::string name = "iPhone";
  std::string model = "iPhone";
  std::string ios_version = "Unknown";
  std::string connection_type = "USB";  // "USB" or "WiFi"
  std::optional<bool> developer_mode;   // unknown when it could not be read

  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// One iPhone after the pairing step.
struct PairingRecord {
  std::string udid;
  std::string name = "iPhone";
  std::string ios_version = "Unknown";
  std::optional<bool> developer_mode_enabled;
  bool developer_mode_revealed = false;
  std::string developer_mode_reveal_error;  // kind of the reveal failure, empty on success

  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// "WiFi" for usbmux's network connections, else "USB".
[[nodiscard]] std::string connection_label(const std::string& usbmux_connection_type);

// One record per serial in first-seen order, a USB entry replacing a Wi-Fi one.
// Details that cannot be read leave the defaults. Throws when the usbmux
// listing itself fails.
[[nodiscard]] std::vector<IosDeviceRecord> _list_ios_devices_api(DeviceServices& services);
// Whether usbmux lists a device with this serial.
[[nodiscard]] bool _ios_device_is_connected_api(DeviceServices& services, const std::string& udid);
// Pairs every USB iPhone and asks iOS to show the Developer Mode switch where
// it is off. A phone that cannot be paired ends the step with its error.
[[nodiscard]] std::vector<PairingRecord> _prepare_ios_pairing_api(DeviceServices& services);

// The same, bounded by their budgets; a passed budget throws DeviceQueryTimeout.
[[nodiscard]] std::vector<IosDeviceRecord> list_ios_devices(
    std::shared_ptr<DeviceServices> services, Seconds budget = IOS_LIST_BUDGET);
[[nodiscard]] bool ios_device_is_connected(std::shared_ptr<DeviceServices> services,
                                           const std::string& udid,
                                           Seconds budget = IOS_CONNECTED_BUDGET);
[[nodiscard]] std::vector<PairingRecord> prepare_ios_pairing(
    std::shared_ptr<DeviceServices> services, Seconds budget = IOS_PAIRING_BUDGET);

}  // namespace tarvolo::ios
