#pragma once
// The connected phone as the simulator knows it: its id, its record, and why
// the last connection, start or stop failed. Request threads and workers read
// it without a lock of their own.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shared_value.h"

namespace tarvolo {

enum class DevicePlatform { ios, android };

// "ios" or "android", as listings and answers name them.
[[nodiscard]] const char* platform_name(DevicePlatform platform);
// "android" names Android; anything else is an iPhone.
[[nodiscard]] DevicePlatform platform_from_name(std::string_view name);

// One connected or listed device.
struct DeviceInfo {
  std::string udid;
  std::string name;
  std::string model;
  std::string ios_version;
  bool connected = true;
  DevicePlatform platform = DevicePlatform::ios;
  std::string connection_type = "USB";
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

class DeviceSession {
 public:
  // Serial (Android) or identifier (iPhone) of the connected device.
  [[nodiscard]] std::optional<std::string> udid() const { return udid_.load(); }
  [[nodiscard]] std::optional<DeviceInfo> device() const { return device_.load(); }
  // The record names an Android phone; false without a record.
  [[nodiscard]] bool is_android() const;
  // Takes the phone by id, with its record when it is known.
  void attach(std::string udid, std::optional<DeviceInfo> record = std::nullopt);
  void detach();

  [[nodiscard]] std::string connection_error() const { return connection_error_.load(); }
  void set_connection_error(std::string message) { connection_error_ = std::move(message); }

  // Android phones the last listing found waiting for "allow USB debugging".
  [[nodiscard]] std::vector<nlohmann::ordered_json> unauthorized_android() const {
    return unauthorized_.load();
  }
  void set_unauthorized_android(std::vector<nlohmann::ordered_json> records) {
    unauthorized_ = std::move(records);
  }

 private:
  SharedValue<std::optional<std::string>> udid_;
  SharedValue<std::optional<DeviceInfo>> device_;
  SharedValue<std::string> connection_error_;
  SharedValue<std::vector<nlohmann::ordered_json>> unauthorized_;
};

}  // namespace tarvolo
