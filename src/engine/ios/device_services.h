#pragma once
// What the program asks of the iOS device-services library. Every call blocks
// until the phone or usbmuxd answers; callers bound them with _run_coroutine_sync.
// Implementations must accept calls from several threads at once.
//
// Tunnel and DVT operations join this interface later as further virtual
// calls with default bodies, so existing implementations keep compiling.

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvolo::ios {

// A failure inside the device layer. `type_name` names the kind of failure
// ("PairingError", "TimeoutError", ...); users see it when the text is empty.
class DeviceServicesError : public std::runtime_error {
 public:
  DeviceServicesError(std::string type_name, const std::string& message)
      : std::runtime_error(message), type_name_(std::move(type_name)) {}
  [[nodiscard]] const std::string& type_name() const noexcept { return type_name_; }

 private:
  std::string type_name_;
};

// The kind of an error as shown to users: the device layer's own name, else
// the C++ type without its namespace.
[[nodiscard]] std::string error_type_name(const std::exception& error);

// One entry of the usbmux listing. A phone on USB and Wi-Fi at once appears twice.
struct UsbmuxDevice {
  std::string serial;
  std::string connection_type;  // as usbmux names it: "USB" or "Network"
};

enum class AutoPair : bool { off = false, on = true };

// A lockdown session with one phone. Used by one thread at a time.
class LockdownClient {
 public:
  virtual ~LockdownClient() = default;
  // Every device value (DeviceName, ProductType, ProductVersion, ...) as a JSON
  // object; null or empty when the phone gave none.
  [[nodiscard]] virtual nlohmann::json all_values() = 0;
  [[nodiscard]] virtual bool developer_mode_status() = 0;
  // Asks iOS to show the Developer Mode switch under Privacy & Security.
  virtual void reveal_developer_mode() = 0;
  // Ends the session. Never fails; safe to call twice.
  virtual void close() noexcept = 0;
};

class DeviceServices {
 public:
  virtual ~DeviceServices() = default;
  [[nodiscard]] virtual std::vector<UsbmuxDevice> list_devices() = 0;
  // With AutoPair::off an unpaired phone fails; with AutoPair::on pairing starts,
  // the phone asks its user to trust this computer, and the call fails with a
  // text about pairing, trust, a password or a lock until the user agrees.
  [[nodiscard]] virtual std::unique_ptr<LockdownClient> open_lockdown(
      const std::string& serial, const std::string& connection_type, AutoPair pairing) = 0;
};

}  // namespace tarvolo::ios
