/*
 * Turns usbmux listings into per-phone records for listing, presence checks and pairing. Each
 * reader opens a lockdown session through DeviceServices, wrapped in ClientGuard so the session
 * closes on every exit, and reads device values and the Developer Mode flag. Listing never pairs
 * and falls back to defaults when a phone cannot be read; pairing uses automatic pairing and lets
 * its errors end the run. The public wrappers run the blocking underscored operations through
 * _run_coroutine_sync within a time budget.
 */
#include "engine/ios/ios_device_access.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "common/console.h"

namespace tarvolo::ios {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Accepts "wifi" as well as usbmux's "network", in any letter case, so both "Network" and "WiFi"
// count as network.
bool is_network(const std::string& usbmux_connection_type) {
  const std::string type = lower(usbmux_connection_type);
  return type == "network" || type == "wifi";
}

// The fallback is returned when values is not an object, when the key is absent, or when its value
// is not a string.
std::string text_value(const nlohmann::json& values, const char* key, const char* fallback) {
  if (!values.is_object()) return fallback;
  auto it = values.find(key);
  return it != values.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// An unknown value becomes JSON null rather than false.
nlohmann::ordered_json optional_bool(const std::optional<bool>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Closes the client on every way out of a scope.
class ClientGuard {
 public:
  explicit ClientGuard(std::unique_ptr<LockdownClient> client) : client_(std::move(client)) {}
  // Calls close explicitly before the unique_ptr deletes the client, so the session is ended on
  // every way out of the scope.
  ~ClientGuard() {
    if (client_) client_->close();
  }
  ClientGuard(const ClientGuard&) = delete;
  ClientGuard& operator=(const ClientGuard&) = delete;
  LockdownClient* operator->() const { return client_.get(); }
  explicit operator bool() const { return client_ != nullptr; }

 private:
  std::unique_ptr<LockdownClient> client_;
};

IosDeviceRecord read_listing_record(DeviceServices& services, const UsbmuxDevice& device) {
  IosDeviceRecord record;
  record.udid = device.serial;
  record.connection_type = connection_label(device.connection_type);
  const std::string short_serial = device.serial.substr(0, 8);
  nlohmann::json values;
  // Auto-pairing is off, so listing never raises the trust prompt. A failure reading the Developer
  // Mode flag only logs a warning and keeps the values already read. A failure opening the session
  // or reading values logs a warning and leaves values null, so every text field below takes its
  // default.
  try {
    ClientGuard client(
        services.open_lockdown(device.serial, device.connection_type, AutoPair::off));
    values = client->all_values();
    try {
      record.developer_mode = client->developer_mode_status();
    } catch (const std::exception& e) {
      console_line("⚠️  iPhone 開發者模式狀態暫時無法讀取（" + short_serial +
                   "…）：" + e.what());
    }
  } catch (const std::exception& e) {
    console_line("⚠️  iPhone 詳細資料暫時無法讀取（" + short_serial + "…）：" +
                 e.what());
    values = nullptr;
  }
  record.name = text_value(values, "DeviceName", "iPhone");
  record.model = text_value(values, "ProductType", "iPhone");
  record.ios_version = text_value(values, "ProductVersion", "Unknown");
  return record;
}

PairingRecord pair_one(DeviceServices& services, const UsbmuxDevice& device) {
  // Opening the session and reading values are not caught, so a phone that cannot be paired throws
  // out of _prepare_ios_pairing_api and the records gathered so far are lost.
  ClientGuard client(services.open_lockdown(device.serial, device.connection_type, AutoPair::on));
  const nlohmann::json values = client->all_values();
  PairingRecord record;
  record.udid = device.serial;
  record.name = text_value(values, "DeviceName", "iPhone");
  record.ios_version = text_value(values, "ProductVersion", "Unknown");
  try {
    record.developer_mode_enabled = client->developer_mode_status();
  } catch (const std::exception& e) {
    console_line(std::string("⚠️  無法讀取 iPhone 開發者模式狀態：") + e.what());
  }
  // Runs when the flag is false and also when it could not be read.
  if (record.developer_mode_enabled != true) {
    try {
      client->reveal_developer_mode();
      record.developer_mode_revealed = true;
    } catch (const std::exception& e) {
      // The failure's type name is stored in the record, so the JSON output carries it next to
      // developer_mode_revealed false.
      record.developer_mode_reveal_error = error_type_name(e);
      console_line(std::string("⚠️  無法讓 iPhone 顯示開發者模式選項：") +
                   e.what());
    }
  }
  return record;
}

}  // namespace

nlohmann::ordered_json IosDeviceRecord::to_json() const {
  return {{"udid", udid},
          {"name", name},
          {"model", model},
          {"ios_version", ios_version},
          {"platform", "ios"},
          {"connection_type", connection_type},
          {"developer_mode", optional_bool(developer_mode)}};
}

nlohmann::ordered_json PairingRecord::to_json() const {
  return {{"udid", udid},
          {"name", name},
          {"ios_version", ios_version},
          {"paired", true},
          {"developer_mode_enabled", optional_bool(developer_mode_enabled)},
          {"developer_mode_revealed", developer_mode_revealed},
          {"developer_mode_reveal_error", developer_mode_reveal_error}};
}

std::string connection_label(const std::string& usbmux_connection_type) {
  return is_network(usbmux_connection_type) ? "WiFi" : "USB";
}

std::vector<IosDeviceRecord> _list_ios_devices_api(DeviceServices& services) {
  std::vector<IosDeviceRecord> records;
  std::unordered_map<std::string, std::size_t> position;
  for (const UsbmuxDevice& device : services.list_devices()) {
    IosDeviceRecord record = read_listing_record(services, device);
    // Example: serial A is listed first by Wi-Fi and then by USB. It takes slot 0 as "WiFi", then
    // the USB record overwrites slot 0; in the reverse order the USB record stays. Each listing
    // entry still opens its own lockdown session, duplicates included.
    auto [it, fresh] = position.emplace(record.udid, records.size());
    if (fresh) {
      records.push_back(std::move(record));
    } else if (record.connection_type == "USB" && records[it->second].connection_type != "USB") {
      records[it->second] = std::move(record);
    }
  }
  return records;
}

bool _ios_device_is_connected_api(DeviceServices& services, const std::string& udid) {
  const auto devices = services.list_devices();
  return std::any_of(devices.begin(), devices.end(),
                     [&](const UsbmuxDevice& d) { return d.serial == udid; });
}

std::vector<PairingRecord> _prepare_ios_pairing_api(DeviceServices& services) {
  std::vector<PairingRecord> records;
  for (const UsbmuxDevice& device : services.list_devices()) {
    // Network entries are skipped, so pairing only runs over USB.
    if (is_network(device.connection_type)) continue;
    records.push_back(pair_one(services, device));
  }
  return records;
}

std::vector<IosDeviceRecord> list_ios_devices(std::shared_ptr<DeviceServices> services,
                                              Seconds budget) {
  // The lambda copies the shared pointer, so the services object stays alive for as long as the
  // bounded call runs.
  return _run_coroutine_sync([services] { return _list_ios_devices_api(*services); }, budget);
}

bool ios_device_is_connected(std::shared_ptr<DeviceServices> services, const std::string& udid,
                             Seconds budget) {
  return _run_coroutine_sync(
      [services, udid] { return _ios_device_is_connected_api(*services, udid); }, budget);
}

std::vector<PairingRecord> prepare_ios_pairing(std::shared_ptr<DeviceServices> services,
                                               Seconds budget) {
  return _run_coroutine_sync([services] { return _prepare_ios_pairing_api(*services); }, budget);
}

}  // namespace tarvolo::ios
