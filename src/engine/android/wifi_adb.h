#pragma once
// Wireless debugging: pairing, connecting and disconnecting phones over Wi-Fi,
// switching a USB phone's adb to TCP, and the state of adb for the front end.
// Nothing here throws: every failure is `ok` false with a user-facing
// `message`.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarvolo {

// What pairing or disconnecting did, with the message the user sees.
struct [[nodiscard]] WiFiAdbOutcome {
  bool ok = false;
  std::string message;
  bool operator==(const WiFiAdbOutcome&) const = default;
};

// A connect: `serial` is the "ip:port" target on success, else empty.
struct [[nodiscard]] WiFiConnectResult {
  bool ok = false;
  std::string message;
  std::string serial;
  bool operator==(const WiFiConnectResult&) const = default;
};

// Switching a USB phone to TCP: on success `ip` is the phone's Wi-Fi address
// (empty when it could not be read) and `port` the port adbd listens on.
struct [[nodiscard]] TcpipResult {
  bool ok = false;
  std::string message;
  std::string ip;
  int port = 0;
  bool operator==(const TcpipResult&) const = default;
};

// Where adb is, for the front end; finding it never downloads.
struct AdbStatus {
  bool installed = false;
  std::string path;
  bool bundled = false;  // inside one of our own tools folders
  std::string platform;  // the system's name, as uname gives it
  std::vector<std::string> wifi_devices;
};

class WiFiADB {
 public:
  using Pause = std::function<void(std::chrono::milliseconds)>;

  // `pause` waits while adbd restarts in TCP mode; empty: the real sleep.
  explicit WiFiADB(Pause pause = {});
  WiFiADB(const WiFiADB&) = delete;
  WiFiADB& operator=(const WiFiADB&) = delete;

  WiFiAdbOutcome pair(const std::string& ip, int port, const std::string& code);
  WiFiConnectResult connect(const std::string& ip, int port = 5555);
  // The serial leaves the device list unless adb could not be run.
  WiFiAdbOutcome disconnect(const std::string& serial);
  TcpipResult enable_tcpip(const std::string& serial, int port = 5555);
  [[nodiscard]] AdbStatus get_adb_status() const;

  // Targets "ip:port" connected through `connect`, in the order they were added.
  [[nodiscard]] std::vector<std::string> wifi_devices() const;

 private:
  void add_device(const std::string& target);

  const Pause pause_;
  mutable std::mutex mutex_;  // request threads share the device list
  std::vector<std::string> wifi_devices_;
};

}  // namespace tarvolo
