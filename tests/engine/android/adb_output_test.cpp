#include "engine/android/adb_output.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvolo {
namespace {

TEST(AdbOutput, DevicesListReadsEveryPhoneAndTellsWhichCanBeDriven) {
  const std::string captured =
      "List of devices attached\n"
      "R58M123ABC             device usb:1-1 product:a52qnsxx model:SM_A525F device:a52q "
      "transport_id:3\n"
      "emulator-5554          device product:sdk_gphone64 model:sdk_gphone64_x86_64 "
      "transport_id:1\n"
      "192.168.1.23:5555      device product:redfin model:Pixel_5 device:redfin transport_id:4\n"
      "0A1B2C3D               unauthorized usb:1-2 transport_id:5\n"
      "ZY22                   offline transport_id:6\n"
      "\n";
  const std::vector<AdbListedDevice> devices = parse_adb_devices(captured);
  ASSERT_EQ(devices.size(), 5u);
  struct Row {
    const char* serial;
    const char* state;
    bool usable;
    bool network;
  };
  const Row rows[] = {
      {"R58M123ABC", "device", true, false},       {"emulator-5554", "device", true, false},
      {"192.168.1.23:5555", "device", true, true}, {"0A1B2C3D", "unauthorized", false, false},
      {"ZY22", "offline", false, false},
  };
  for (std::size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(devices[i].serial, rows[i].serial);
    EXPECT_EQ(devices[i].state, rows[i].state);
    EXPECT_EQ(is_usable_adb_device(devices[i]), rows[i].usable) << rows[i].serial;
    EXPECT_EQ(is_network_serial(devices[i].serial), rows[i].network) << rows[i].serial;
  }
  // Only the heading, a daemon that had to start, nothing at all.
  EXPECT_TRUE(parse_adb_devices("List of devices attached\n\n").empty());
  EXPECT_TRUE(parse_adb_devices("").empty());
  EXPECT_FALSE(is_network_serial("192.168.1.23"));
  EXPECT_FALSE(is_network_serial("adb-R58M123ABC-x._adb-tls-connect._tcp"));
}

TEST(AdbOutput, PhoneAddressFromRouteAndIfconfig) {
  struct Row {
    const char* why;
    const char* text;
    const char* address;
  };
  const Row routes[] = {
      {"wlan route", "192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.23 \n",
       "192.168.1.23"},
      {"first src wins",
       "10.0.0.0/8 dev rmnet0 src 10.1.2.3\n192.168.1.0/24 dev wlan0 src 192.168.1.23", "10.1.2.3"},
      {"src at the end", "192.168.1.0/24 dev wlan0 src 192.168.1.9", "192.168.1.9"},
      {"no src", "default via 192.168.1.1 dev wlan0\n", ""},
      {"nothing", "", ""},
  };
  for (const Row& row : routes) EXPECT_EQ(ip_from_route(row.text), row.address) << row.why;

  const Row ifconfigs[] = {
      {"toybox",
       "wlan0     Link encap:UNSPEC    Driver icnss\n"
       "          inet addr:192.168.1.23  Bcast:192.168.1.255  Mask:255.255.255.0 \n"
       "          inet6 addr: fe80::1/64 Scope: Link\n",
       "192.168.1.23"},
      {"iproute style", "wlan0: flags=4163<UP>\n        inet 10.0.2.15/24 brd 10.0.2.255\n",
       "10.0.2.15"},
      {"last line wins", "inet 10.0.0.1/8\ninet addr:10.0.0.2\n", "10.0.0.2"},
      {"inet6 only", "          inet6 addr: fe80::1/64 Scope: Link\n", ""},
      {"interface missing", "ifconfig: wlan0: No such device\n", ""},
  };
  for (const Row& row : ifconfigs) EXPECT_EQ(ip_from_ifconfig(row.text), row.address) << row.why;
}

TEST(AdbOutput, MockLocationModeAndPropertyValues) {
  struct Row {
    const char* why;
    const char* text;
    std::optional<std::string> mode;
  };
  const Row rows[] = {
      {"uid form", "Uid mode: MOCK_LOCATION: allow\n", "allow"},
      {"package form with time", "MOCK_LOCATION: ignore; time=+5m2s ago\n", "ignore"},
      {"last line wins", "MOCK_LOCATION: deny\nMOCK_LOCATION: foreground\n", "foreground"},
      {"case and spacing", "mock_location:\tDefault\n", "default"},
      {"unknown word", "MOCK_LOCATION: maybe\n", std::nullopt},
      {"no line", "No operations.\n", std::nullopt},
      {"key at the end", "MOCK_LOCATION:", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(mock_location_mode(row.text), row.mode) << row.why;

  EXPECT_EQ(getprop_value("Pixel 5\n"), "Pixel 5");
  EXPECT_EQ(getprop_value("  14\r\n"), "14");
  EXPECT_EQ(getprop_value("\n"), std::nullopt);
  EXPECT_EQ(getprop_value(""), std::nullopt);
}

}  // namespace
}  // namespace tarvolo
