#pragma once
// Installs Google's USB driver on Windows so that adb sees phones on USB.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace tarvolo {

// {success, message}, plus `download_url` when no driver file is shipped and
// `need_admin` when pnputil refused. Never throws.
[[nodiscard]] nlohmann::ordered_json install_windows_usb_driver();

// The same with everything it depends on spelled out, for tests.
struct UsbDriverInstall {
  bool windows = false;
  std::filesystem::path user_tools_dir;
  std::filesystem::path resource_tools_dir;
  std::string pnputil = "pnputil";
  double timeout_s = 30.0;
};
[[nodiscard]] nlohmann::ordered_json install_windows_usb_driver(const UsbDriverInstall& how);

}  // namespace tarvolo
