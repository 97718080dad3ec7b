#pragma once
// The Android position writer: puts one position on the connected phone
// through adb and takes it away again. Nothing is installed on the phone; the
// mock-location app-ops it changes are recorded and put back by a clear.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/android/adb_shell_session.h"
#include "engine/android/adb_tools.h"
#include "engine/device_session.h"
#include "engine/position_writer.h"

namespace tarvolo {

// The ways of putting a position on an Android device, in the order they are tried.
enum class AndroidLocationMethod { cmd_location, emu_geo, appium };

// The command arguments naming whose mock-location app-op is meant:
// {"--uid", "2000"}, {"com.android.shell"} or {"io.appium.settings"}.
using AppOpTarget = std::vector<std::string>;
using RecordedAppOps = std::vector<std::pair<AppOpTarget, std::string>>;

class AndroidLocationWriter final : public PositionWriter {
 public:
  // What this connection changed on the phone so far.
  struct State {
    std::optional<AndroidLocationMethod> working_method;  // the method that last succeeded
    bool appops_granted = false;                          // the shell app-ops were allowed
    bool test_provider_added =
        false;                       // the `gps` test provider was registered and not removed since
    RecordedAppOps original_appops;  // each changed app-op's mode before, in the order recorded
  };

  // Writes to the session's phone; `use_shell`: through one open `adb shell`
  // per phone, else one adb process per command.
  AndroidLocationWriter(const DeviceSession& session, bool use_shell, AdbShellTimings timings);
  ~AndroidLocationWriter() override;
  AndroidLocationWriter(const AndroidLocationWriter&) = delete;
  AndroidLocationWriter& operator=(const AndroidLocationWriter&) = delete;

  [[nodiscard]] bool write(double lat, double lng) override;
  // Fails with the message for the user when something could not be undone.
  ClearResult clear() override;
  // Forgets the working method and whether the helper app is installed, and
  // ends the open shell: a new connection starts from the first method.
  void forget_connection() override;
  // Forgets the connection and that the app-ops were granted.
  void end_connection();
  // Ends the open shell; the next write opens another.
  void close_shell();

  // One method, true on success; may throw the errors of run_adb.
  [[nodiscard]] bool run_method(AndroidLocationMethod method, const std::string& serial, double lat,
                                double lng);
  // The app-op's mode word, or nullopt when it cannot be read.
  [[nodiscard]] std::optional<std::string> read_mock_appop_mode(const std::string& serial,
                                                                const AppOpTarget& target);

  [[nodiscard]] State state() const;
  // Tests start from a state the phone would have reached.
  void set_state_for_tests(State state);
  // The open shell; null when the writer runs one process per command.
  [[nodiscard]] AdbShellSession* shell() { return shell_.get(); }

  // Non-zero exit, or a refusal that adb printed (Android prints some as a
  // stack trace on stdout and still exits 0).
  [[nodiscard]] static bool adb_cmd_failed(const AdbRunResult& result);
  // Rough ground altitude in metres near a few known cities, with jitter.
  [[nodiscard]] static double estimate_altitude(double lat, double lng);

 private:
  [[nodiscard]] AdbRunResult shell_run(const std::string& serial,
                                       const std::vector<std::string>& command, double timeout_s);
  [[nodiscard]] bool appium_installed(const std::string& serial);
  void ensure_mock_location_appops(const std::string& serial);
  [[nodiscard]] bool restore_mock_location_appops(const std::string& serial);
  [[nodiscard]] bool method_cmd_location(const std::string& serial, double lat, double lng);
  [[nodiscard]] bool method_emu_geo(const std::string& serial, double lat, double lng);
  [[nodiscard]] bool method_appium(const std::string& serial, double lat, double lng);
  [[nodiscard]] bool clear_all();

  const DeviceSession& session_;
  std::unique_ptr<AdbShellSession> shell_;
  std::atomic<std::optional<AndroidLocationMethod>> working_method_{std::nullopt};
  std::atomic<bool> appops_granted_{false};
  std::atomic<bool> test_provider_added_{false};
  // Unknown until the package manager answered.
  std::atomic<std::optional<bool>> appium_present_{std::nullopt};
  // Guards original_appops_ and the granted flag, including the read-and-grant
  // of the Appium method; never held while a restore runs adb.
  mutable std::recursive_mutex appops_lock_;
  RecordedAppOps original_appops_;
};

}  // namespace tarvolo
