#pragma once
// Wireless debugging: pairing, connecting and disconnecting phones over Wi-Fi,
// switching a USB phone's adb to TCP, and the state of adb for the front end.
// Nothing here throws: every failure is `success` false with a user-facing
// `message`.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvolo {

class WiFiADB {
 public:
  // {success, message}
  static nlohmann::ordered_json pair(const std::string& ip, int port, const std::string& code);
  // {success, message, serial}; serial is the target on success, else empty.
  static nlohmann::ordered_json connect(const std::string& ip, int port = 5555);
  // {success, message}
  static nlohmann::ordered_json disconnect(const std::string& serial);
  // {success, message, ip, port} on success, {success, message} on failure.
  static nlohmann::ordered_json enable_tcpip(const std::string& serial, int port = 5555);
  // {adb_installed, adb_path, adb_bundled, platform, wifi_devices}; never downloads.
  static nlohmann::ordered_json get_adb_status();

  // Targets "ip:port" connected through `connect`, in the order they were added.
  [[nodiscard]] static std::vector<std::string> wifi_devices();
  // Tests: empties the device list and replaces the one-second pause of
  // `enable_tcpip` (null restores the real sleep).
  static void reset_for_tests(std::function<void(std::chrono::milliseconds)> pause = nullptr);
};

}  // namespace tarvolo
