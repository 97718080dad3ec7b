#pragma once
// The guided device set-up: tells the user the one step still missing before
// an iPhone or an Android phone can be connected.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/ios/device_services.h"
#include "engine/ios/ios_device_access.h"

namespace tarvolo {

// `code` names the step for the page, `message` tells the user; `devices`
// lists the iPhones seen, `serial` the Android phone whose settings opened.
struct [[nodiscard]] DeviceSetupResult {
  bool success = false;
  std::string code;
  std::string message;
  std::optional<std::vector<ios::PairingRecord>> devices;
  std::optional<std::string> serial;
};

struct DeviceSetupDeps {
  std::shared_ptr<ios::DeviceServices> ios_services;
  ios::Seconds ios_pairing_budget = ios::IOS_PAIRING_BUDGET;
};

// `platform` is "ios" or "android" (case and surrounding blanks ignored). The
// iPhone step pairs within `ios_pairing_budget`; the Android step runs adb
// through run_adb, which may first download Platform Tools.
[[nodiscard]] DeviceSetupResult prepare_device_setup(const std::string& platform,
                                                     const DeviceSetupDeps& deps);

}  // namespace tarvolo
