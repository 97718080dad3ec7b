#pragma once
// LocationSimulator: the one object through which every position reaches a
// phone. Its operations are spread over the engine's source files, one concern
// each; this header gathers its whole state so they share one vocabulary.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/android/adb_tools.h"
#include "engine/shared_value.h"

namespace tarvolo {

// The ways of putting a position on an Android device, in the order they are tried.
enum class AndroidLocationMethod { cmd_location, emu_geo, appium };

// The command arguments naming whose mock-location app-op is meant:
// {"--uid", "2000"}, {"com.android.shell"} or {"io.appium.settings"}.
using AppOpTarget = std::vector<std::string>;

class LocationSimulator {
 public:
  LocationSimulator() = default;
  LocationSimulator(const LocationSimulator&) = delete;
  LocationSimulator& operator=(const LocationSimulator&) = delete;

  // --- Android location writer (android_location_writer.cpp) ---------------
  // Puts one position on the connected Android device; never throws.
  [[nodiscard]] bool _android_set_location(double lat, double lng);
  // Undoes everything this connection changed on the device; never throws.
  bool _android_clear_location();
  // Grants the shell's mock-location app-ops once per connection, recording
  // what they were; an app-op that cannot be read is left alone.
  void _android_ensure_mock_location_appops(const std::string& serial);
  // The app-op's mode word, or nullopt when it cannot be read.
  [[nodiscard]] std::optional<std::string> _android_read_mock_appop_mode(const std::string& serial,
                                                                         const AppOpTarget& target);
  // Puts every recorded app-op back; true when all of them went back.
  [[nodiscard]] bool _android_restore_mock_location_appops(const std::string& serial);
  // Non-zero exit, or a refusal that adb printed (Android prints some as a
  // stack trace on stdout and still exits 0).
  [[nodiscard]] static bool _adb_cmd_failed(const AdbRunResult& result);
  // The three methods; true on success, may throw the errors of run_adb.
  [[nodiscard]] bool _android_method_cmd_location(const std::string& serial, double lat, double lng);
  [[nodiscard]] bool _android_method_emu_geo(const std::string& serial, double lat, double lng);
  [[nodiscard]] bool _android_method_appium(const std::string& serial, double lat, double lng);
  // Rough ground altitude in metres near a few known cities, with jitter.
  [[nodiscard]] static double _estimate_altitude(double lat, double lng);

  // --- Core state: shared by request threads and workers without a lock ----
  // Serial (Android) or identifier (iPhone) of the connected device.
  SharedValue<std::optional<std::string>> _udid;

  // --- Android writer state ---------------------------------------------------
  // The method that last succeeded; none until one does and after a restore.
  std::atomic<std::optional<AndroidLocationMethod>> _android_working_method{std::nullopt};
  // The shell app-ops were captured and allowed in this connection.
  std::atomic<bool> _android_appops_granted{false};
  // Mode each changed app-op had before this connection changed it, in the
  // order recorded. Guarded by _android_appops_lock.
  std::vector<std::pair<AppOpTarget, std::string>> _android_original_appops;
  // The `gps` test provider was registered and not removed since.
  std::atomic<bool> _android_test_provider_added{false};
  // Guards _android_original_appops and the granted flag, including the
  // read-and-grant of the Appium method; never held while a restore runs adb.
  std::recursive_mutex _android_appops_lock;

 private:
  [[nodiscard]] bool _android_run_method(AndroidLocationMethod method, const std::string& serial, double lat,
                                         double lng);
};

}  // namespace tarvolo
