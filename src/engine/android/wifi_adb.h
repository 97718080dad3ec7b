#pragma once
// Wireless debugging: pairing, connecting and disconnecting phones over Wi-Fi,
// switching a USB phone's adb to TCP, and the state of adb for the front end.
// Nothing here throws: every failure is `success` false with a user-facing
// `message`.

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarvolo {

class WiFiADB {
 public:
  using Pause = std::function<void(std::chrono::milliseconds)>;

  // `pause` waits while adbd restarts in TCP mode; empty: the real sleep.
  explicit WiFiADB(Pause pause = {});
  WiFiADB(const WiFiADB&) = delete;
  WiFiADB& operator=(const WiFiADB&) = delete;

  // {success, message}
  [[nodiscard]] nlohmann::ordered_json pair(const std::string& ip, int port,
                                            const std::string& code);
  // {success, message, serial}; serial is the target on success, else empty.
  [[nodiscard]] nlohmann::ordered_json connect(const std::string& ip, int port = 5555);
  // {success, message}
  [[nodiscard]] nlohmann::ordered_json disconnect(const std::string& serial);
  // {success, message, ip, port} on success, {success, message} on failure.
  [[nodiscard]] nlohmann::ordered_json enable_tcpip(const std::string& serial, int port = 5555);
  // {adb_installed, adb_path, adb_bundled, platform, wifi_devices}; never downloads.
  [[nodiscard]] nlohmann::ordered_json get_adb_status() const;

  // Targets "ip:port" connected through `connect`, in the order they were added.
  [[nodiscard]] std::vector<std::string> wifi_devices() const;

 private:
  void add_device(const std::string& target);

  const Pause pause_;
  mutable std::mutex mutex_;  // request threads share the device list
  std::vector<std::string> wifi_devices_;
};

}  // namespace tarvolo
