#pragma once
// Readers of what adb and the phone's shell print. Pure text in, values out,
// so each is tested on captured output without a phone or a process.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvolo {

// One line of `adb devices -l` after its heading.
struct AdbListedDevice {
  std::string serial;
  std::string state;  // "device", "unauthorized", "offline", ...
  std::string line;   // the whole line, trimmed
};

// Every line after the heading that holds at least a serial and a state.
[[nodiscard]] std::vector<AdbListedDevice> parse_adb_devices(std::string_view out);

// Whether a listed phone can be driven: neither offline nor unauthorized
// anywhere on its line, and a state (or line) that names "device".
[[nodiscard]] bool is_usable_adb_device(const AdbListedDevice& device);

// Serial of a phone reached over the network ("192.168.1.23:5555").
[[nodiscard]] bool is_network_serial(std::string_view serial);

// `ip route` on the phone: the address after the first "src";
// "... src 192.168.1.23 metric 600" -> "192.168.1.23". Empty when none.
[[nodiscard]] std::string ip_from_route(std::string_view out);

// `ifconfig wlan0` on the phone: "inet addr:192.168.1.23  Bcast:..." (toybox)
// or "inet 192.168.1.23/24 ..."; the last such line wins. Empty when none.
[[nodiscard]] std::string ip_from_ifconfig(std::string_view out);

// `appops get ... android:mock_location`: the mode word after the last
// "MOCK_LOCATION:", without regard to case; nothing when no line names one.
[[nodiscard]] std::optional<std::string> mock_location_mode(std::string_view out);

// `getprop KEY`: the value, or nothing when the property is unset (blank).
[[nodiscard]] std::optional<std::string> getprop_value(std::string_view out);

}  // namespace tarvolo
