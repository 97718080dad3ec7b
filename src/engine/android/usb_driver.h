#pragma once
// Installs Google's USB driver on Windows so that adb sees phones on USB.

#include <filesystem>
#include <string>

namespace tarvolo {

enum class UsbDriverOutcome {
  installed,
  not_windows,
  driver_missing,  // no driver file shipped: the user downloads it
  start_failed,    // pnputil could not be run
  timed_out,
  refused,  // pnputil failed, most often for want of administrator rights
};

// What the install did, with the message the user sees (pnputil's output
// included where it ran).
struct [[nodiscard]] UsbDriverResult {
  UsbDriverOutcome outcome = UsbDriverOutcome::not_windows;
  std::string message;
  bool operator==(const UsbDriverResult&) const = default;
};

// Never throws.
UsbDriverResult install_windows_usb_driver();

// The same with everything it depends on spelled out, for tests.
struct UsbDriverInstall {
  bool windows = false;
  std::filesystem::path user_tools_dir;
  std::filesystem::path resource_tools_dir;
  std::string pnputil = "pnputil";
  double timeout_s = 30.0;
};
UsbDriverResult install_windows_usb_driver(const UsbDriverInstall& how);

}  // namespace tarvolo
