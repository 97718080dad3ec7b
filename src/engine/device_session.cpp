/*
 * Maps DevicePlatform to and from its listing name and turns a DeviceInfo into ordered JSON.
 * attach and detach also store the session's id and its record. They store the two fields one
 * after the other, so a reader between the two stores can see the new id with the old record.
 */
#include "engine/device_session.h"

namespace tarvolo {

const char* platform_name(DevicePlatform platform) {
  return platform == DevicePlatform::android ? "android" : "ios";
}

// Only the exact lowercase "android" matches; "Android" maps to ios.
DevicePlatform platform_from_name(std::string_view name) {
  return name == "android" ? DevicePlatform::android : DevicePlatform::ios;
}

nlohmann::ordered_json DeviceInfo::to_json() const {
  return {{"udid", udid},
          {"name", name},
          {"model", model},
          {"ios_version", ios_version},
          {"connected", connected},
          {"platform", platform_name(platform)},
          {"connection_type", connection_type}};
}

bool DeviceSession::is_android() const {
  // The record is loaded once, so the null test and the platform read see the same copy.
  const auto record = device_.load();
  return record && record->platform == DevicePlatform::android;
}

void DeviceSession::attach(std::string udid, std::optional<DeviceInfo> record) {
  udid_ = std::optional<std::string>(std::move(udid));
  device_ = std::move(record);
}

void DeviceSession::detach() {
  udid_ = std::optional<std::string>();
  device_ = std::optional<DeviceInfo>();
}

}  // namespace tarvolo
