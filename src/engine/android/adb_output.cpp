#include "engine/android/adb_output.h"

#include <algorithm>
#include <array>
#include <regex>
#include <sstream>

#include "common/text.h"

namespace tarvolo {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> fields;
  std::istringstream in{std::string(text)};
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::vector<AdbListedDevice> parse_adb_devices(std::string_view out) {
  std::vector<AdbListedDevice> devices;
  const std::vector<std::string> lines = lines_of(trim_ascii(out));
  for (std::size_t i = 1; i < lines.size(); ++i) {  // line 0 is "List of devices attached"
    const std::string line = trim(lines[i]);
    const std::vector<std::string> fields = split_blanks(line);
    if (fields.size() < 2) continue;
    devices.push_back({fields[0], fields[1], line});
  }
  return devices;
}

bool is_usable_adb_device(const AdbListedDevice& device) {
  if (contains(device.line, "offline") || contains(device.line, "unauthorized")) return false;
  return contains(device.state, "device") || contains(device.line, "device");
}

bool is_network_serial(std::string_view serial) {
  static const std::regex NETWORK_SERIAL(R"(^\d+\.\d+\.\d+\.\d+:\d+$)");
  return std::regex_match(serial.begin(), serial.end(), NETWORK_SERIAL);
}

std::string ip_from_route(std::string_view out) {
  for (const std::string& line : lines_of(trim_ascii(out))) {
    const auto at = line.find("src");
    if (at == std::string::npos) continue;
    const std::string rest = trim(std::string_view(line).substr(at + 3));
    return rest.substr(0, rest.find_first_of(" \t\r\n\f\v"));
  }
  return {};
}

std::string ip_from_ifconfig(std::string_view out) {
  std::string ip;
  for (const std::string& line : lines_of(out)) {
    if (!contains(line, "inet ")) continue;
    const std::vector<std::string> tokens = split_blanks(line);
    auto it = std::find(tokens.begin(), tokens.end(), "inet");
    if (it == tokens.end() || std::next(it) == tokens.end()) continue;
    std::string token = *std::next(it);
    if (token.rfind("addr:", 0) == 0) token.erase(0, 5);
    ip = token.substr(0, token.find('/'));
  }
  return ip;
}

std::optional<std::string> mock_location_mode(std::string_view out) {
  static constexpr std::array<std::string_view, 6> MODES = {"allow",      "deny",    "ignore",
                                                            "foreground", "default", "errored"};
  static constexpr std::string_view KEY = "mock_location:";
  const std::string low = ascii_lower(out);
  std::optional<std::string> mode;
  for (auto at = low.find(KEY); at != std::string::npos; at = low.find(KEY, at + 1)) {
    const auto word = low.find_first_not_of(" \t\r\n\f\v", at + KEY.size());
    if (word == std::string::npos) break;
    for (std::string_view candidate : MODES) {
      if (low.compare(word, candidate.size(), candidate) == 0) {
        mode = std::string(candidate);
        break;
      }
    }
  }
  return mode;
}

std::optional<std::string> getprop_value(std::string_view out) {
  std::string value = trim(out);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace tarvolo
