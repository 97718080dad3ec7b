#pragma once
// LocationSimulator: the one object through which every position reaches a
// phone. The phone lives in its DeviceSession, positions go out through the
// platform's PositionWriter; walks, joystick and keep-alive run from here.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/event.h"
#include "common/process.h"
#include "common/worker.h"
#include "engine/android/adb_shell_session.h"
#include "engine/android/android_location_writer.h"
#include "engine/device_session.h"
#include "engine/device_tool.h"
#include "engine/home_return.h"
#include "engine/ios/device_services.h"
#include "engine/ios/location_services.h"
#include "engine/ios_location_writer.h"
#include "engine/joystick.h"
#include "engine/keep_alive.h"
#include "engine/native_location_window.h"
#include "engine/persistent_gps.h"
#include "engine/shared_value.h"
#include "engine/walk_limits.h"

namespace tarvolo {

struct NativeLocationSnapshot;  // what the native-location window keeps

// A walk that cannot be reconfigured because its old threads did not end.
class WalkStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the simulator is built on; tests put fakes here.
struct SimulatorDeps {
  std::shared_ptr<ios::DeviceServices> device_services;      // null: the libimobiledevice layer
  std::shared_ptr<ios::LocationServices> location_services;  // null: this build's layer
  PersistentGpsBudgets gps_budgets;
  std::chrono::duration<double> keepalive_interval{3.0};
  std::chrono::duration<double> keepalive_stop_wait{8.0};
  std::chrono::duration<double> ios_list_budget{15.0};
  std::chrono::duration<double> ios_check_budget{5.0};
  std::chrono::duration<double> walk_cleanup_wait{3.0};
  // Walk cadences; tests shorten them.
  std::chrono::duration<double> walk_step_ios{0.3};
  std::chrono::duration<double> walk_step_android{0.5};
  std::chrono::duration<double> walk_min_wait{0.1};
  std::chrono::duration<double> walk_pause_poll{0.3};
  std::chrono::duration<double> walk_backwards_poll{0.5};
  std::chrono::duration<double> walk_send_interval{0.3};
  std::chrono::duration<double> walk_subprocess_interval{1.0};
  std::chrono::duration<double> walk_join{5.0};
  std::chrono::duration<double> joystick_tick{0.5};
  std::chrono::duration<double> joystick_stop_wait{3.0};
  std::filesystem::path gpx_dir;  // empty: the user data directory's gpx folder
  // GPX playback: the player's first check, the watchdog's look, its wait after
  // a restart, and one second of the display tracker.
  std::chrono::duration<double> gpx_start_check{1.5};
  std::chrono::duration<double> gpx_watchdog_interval{3.0};
  std::chrono::duration<double> gpx_restart_wait{1.0};
  std::chrono::duration<double> gpx_tracker_second{1.0};
  // How the command-line tool is run; unset: the running program's settings.
  std::function<DeviceToolConfig()> device_tool_config;
  std::chrono::duration<double> native_window_second{1.0};  // one second of the window
  std::chrono::duration<double> gps_warmup_interval{1.0};   // pause between warm-up writes
  // Android writes go through one open `adb shell` per phone; off: one adb
  // process per command.
  bool android_shell = true;
  AdbShellTimings android_shell_timings;
  HomeReturnClock ruvo_clock;  // the home-return worker's waits and time stamps
};

class LocationSimulator {
 public:
  static constexpr double DEFAULT_LAT = 25.033;
  static constexpr double DEFAULT_LNG = 121.5654;

  explicit LocationSimulator(SimulatorDeps deps = {});
  ~LocationSimulator();
  LocationSimulator(const LocationSimulator&) = delete;
  LocationSimulator& operator=(const LocationSimulator&) = delete;

  // --- Core (simulator_core.cpp) -----------------------------------------------
  [[nodiscard]] nlohmann::ordered_json current_location() const;
  [[nodiscard]] bool is_simulating() const { return _is_simulating.load(); }
  [[nodiscard]] nlohmann::ordered_json ios_connection_status() const {
    return ios_.link().status();
  }
  [[nodiscard]] std::vector<nlohmann::ordered_json> list_devices();
  // Android phones the last listing found waiting for "allow USB debugging"
  // (adb lists them as unauthorized): serial and connection type each.
  [[nodiscard]] std::vector<nlohmann::ordered_json> unauthorized_android_devices() const {
    return session_.unauthorized_android();
  }
  // False with connection_error set when the phone is not listed or its link fails.
  [[nodiscard]] bool connect_device(const std::string& udid);
  [[nodiscard]] bool verify_connection();
  void disconnect_device();
  void set_location_callback(std::function<void(double, double)> callback);
  // Called after each teleport that reached the phone, with its label (empty: none given).
  using HistoryRecorder = std::function<void(double lat, double lng, const std::string& label)>;
  void set_history_recorder(HistoryRecorder recorder);
  void _notify_location();
  void _start_keepalive();
  void _stop_monitor();
  [[nodiscard]] bool is_keepalive_running() const { return keep_alive_.is_running(); }
  // Where the simulator last put the phone (the default place before any write).
  [[nodiscard]] std::pair<double, double> position() const {
    return {_current_lat.load(), _current_lng.load()};
  }
  // Moves the simulator's idea of the position without writing to the phone:
  // what a walk or the joystick started next goes on from.
  void set_position(double lat, double lng) {
    _current_lat = lat;
    _current_lng = lng;
  }
  // Marks the position as simulated or not without writing to the phone.
  void set_simulating(bool on) { _is_simulating = on; }
  [[nodiscard]] const SimulatorDeps& deps() const { return deps_; }

  // --- The connected phone and its writers --------------------------------------
  [[nodiscard]] std::optional<DeviceInfo> device() const { return session_.device(); }
  [[nodiscard]] std::optional<std::string> udid() const { return session_.udid(); }
  // Why the last connection, start or stop failed, for the user.
  [[nodiscard]] std::string connection_error() const { return session_.connection_error(); }
  // The command-line tool's argument format that answered a test run.
  void set_tool_format(int index) { ios_.set_working_format(index); }
  // Test seams: a phone taken without a listing, the writers' own state.
  [[nodiscard]] DeviceSession& session() { return session_; }
  [[nodiscard]] IosLocationWriter& ios_writer() { return ios_; }
  [[nodiscard]] AndroidLocationWriter& android_writer() { return android_; }
  [[nodiscard]] PersistentGPS& persistent_gps() { return ios_.link(); }

  // --- Position writes, teleport and stop (position_writes.cpp) -----------------
  [[nodiscard]] bool teleport(double lat, double lng, const std::string& label = "");
  [[nodiscard]] bool stop_simulation();

  // --- GPS warm-up (gps_warmup.cpp) ----------------------------------------------
  static constexpr int GPS_WARMUP_REPEATS = 5;
  static constexpr double GPS_WARMUP_JITTER_DEG = 0.000003;
  // After a teleport that reached the phone: repeats it with a tiny jitter, then
  // once exactly, on a worker of its own; returns at once. A later teleport does
  // not end it; destruction does.
  Worker start_gps_warmup(double lat, double lng);

  // --- Walks (walk_engine.cpp, walk_control.cpp) ---------------------------------
  struct RoutePoint {
    double lat = 0, lng = 0;
  };
  struct WalkStatus {
    bool is_walking = false, is_paused = false, is_reversed = false;
    double speed = 0, current_lat = 0, current_lng = 0;
    int write_failures = 0;   // failed position writes in a row
    std::string write_error;  // why the last of them failed; empty after a good write
    std::string stop_reason;  // why the walk stopped by itself; empty when it did not
    [[nodiscard]] nlohmann::ordered_json to_json() const;
  };
  bool start_walk(const std::vector<RoutePoint>& points, double speed = DEFAULT_WALK_SPEED_MPS,
                  bool loop = false);
  void _start_step_walk(std::vector<RoutePoint> points, double speed, bool loop);
  void _walk_segment_coords(double lat1, double lng1, double lat2, double lng2, double speed,
                            bool android = false);
  void _start_walk_gps_sender();
  void _start_walk_gps_sender_persistent();
  void _start_walk_gps_sender_subprocess();
  // --- GPX playback (gpx_playback.cpp) -------------------------------------------
  static constexpr int GPX_WATCHDOG_RESTART_LIMIT = 5;
  static constexpr int GPX_LOOP_PASSES = 100;
  std::filesystem::path _generate_walk_gpx(const std::vector<RoutePoint>& points,
                                           double speed = 5.0, bool loop = false);
  [[nodiscard]] bool _try_gpx_walk(const std::vector<RoutePoint>& points, double speed, bool loop);
  [[nodiscard]] std::vector<std::string> _build_play_command(const std::filesystem::path& gpx,
                                                             int index) const;
  [[nodiscard]] DeviceToolConfig _device_tool_config() const;
  void _start_gpx_watchdog(const std::filesystem::path& gpx, int index);
  void _start_walk_tracker(std::vector<RoutePoint> points, double speed, bool loop);
  // Leaves playback: no watchdog starts the player again, and the player ends.
  void _end_gpx_playback();
  void _restart_step_walk(double speed);
  void stop_walk();
  void pause_walk();
  void resume_walk();
  [[nodiscard]] bool is_walk_paused() const { return !_walk_pause_event.is_set(); }
  [[nodiscard]] bool is_walk_reversed() const { return _walk_reverse.load(); }
  [[nodiscard]] bool is_walk_active();
  // The stepped walk's route worker is running (a GPX player has none).
  [[nodiscard]] bool is_walk_running() const { return _walk_thread.load().is_alive(); }
  [[nodiscard]] WalkStatus get_walk_status();
  bool update_walk_speed(double speed);
  bool toggle_reverse_walk();
  [[nodiscard]] std::size_t _find_nearest_route_index();
  [[nodiscard]] static double _haversine(double lat1, double lng1, double lat2, double lng2);

  // The walk as the native-location window keeps it while the phone shows its own position.
  struct WalkSnapshot {
    bool running = false, paused = false;
    std::vector<RoutePoint> points;
    double speed = DEFAULT_WALK_SPEED_MPS;
    bool loop = false, reverse = false;
  };
  [[nodiscard]] WalkSnapshot walk_snapshot() const;
  // Starts a stepped walk of `snapshot` from the route point nearest the
  // current position, paused when it was.
  void restart_walk_from(const WalkSnapshot& snapshot);

  // --- Native-location window (engine/native_location_window.h) ------------------
  [[nodiscard]] NativeWindowStart start_native_location_window(double seconds = 15);
  [[nodiscard]] NativeWindowStatus native_location_window_status() const {
    return native_window_.status();
  }
  void cancel_native_location_window() { native_window_.cancel(); }

  // --- Joystick (engine/joystick.h) ---------------------------------------------
  static constexpr double JOYSTICK_TICK_S = Joystick::TICK_S;
  static constexpr double JOYSTICK_METERS_PER_DEGREE = Joystick::METERS_PER_DEGREE;
  static constexpr double JOYSTICK_LAT_LIMIT = Joystick::LAT_LIMIT;
  static constexpr double JOYSTICK_MIN_LNG_SCALE = Joystick::MIN_LNG_SCALE;
  static constexpr double JOYSTICK_MAX_SPEED_MPS = Joystick::MAX_SPEED_MPS;
  static constexpr int JOYSTICK_MAX_WRITE_FAILURES = Joystick::MAX_WRITE_FAILURES;
  // An Android walk writes at the joystick's pace through the same writer.
  static constexpr int WALK_MAX_WRITE_FAILURES = JOYSTICK_MAX_WRITE_FAILURES;

  // False with connection_error set when the device is offline.
  [[nodiscard]] bool start_joystick();
  // Throws InvalidValue for a value that is not finite or a speed outside
  // 0..30 m/s; takes effect at the worker's next tick.
  void update_joystick(double direction, double speed);
  void stop_joystick();
  [[nodiscard]] bool is_joystick_running() const { return joystick_.is_running(); }
  // Test seam: the joystick's steering and worker.
  [[nodiscard]] const Joystick& joystick() const { return joystick_; }
  // Where `seconds` at `speed` m/s towards compass `direction` lead from
  // (lat, lng); the latitude stays within the pole limit, the longitude wraps.
  [[nodiscard]] static std::pair<double, double> _joystick_next_position(double lat, double lng,
                                                                         double direction,
                                                                         double speed,
                                                                         double seconds) {
    return Joystick::next_position(lat, lng, direction, speed, seconds);
  }

  // --- Home-return mode (home_return.cpp, home_return_simulator.cpp) ------------
  static constexpr std::size_t RUVO_HISTORY_MAX = HomeReturn::HISTORY_MAX;
  static constexpr double RUVO_MIN_INTERVAL_S = HomeReturn::MIN_INTERVAL_S;
  static constexpr double RUVO_STOP_JOIN_TIMEOUT_S = HomeReturn::STOP_JOIN_TIMEOUT_S;
  [[nodiscard]] bool start_ruvo(
      RuvoPicker location_picker, const nlohmann::ordered_json& anchor,
      const nlohmann::ordered_json& interval_s = HomeReturn::DEFAULT_INTERVAL_S);
  bool pause_ruvo();
  bool resume_ruvo();
  bool stop_ruvo();
  [[nodiscard]] nlohmann::ordered_json get_ruvo_status() const;
  [[nodiscard]] static RuvoTarget _normalize_ruvo_target(const nlohmann::ordered_json& target);
  std::unique_ptr<HomeReturn> _ruvo;  // made by the constructor, closed first by the destructor
  [[nodiscard]] std::unique_ptr<HomeReturn> _make_ruvo();
  // --- End of home-return mode ---------------------------------------------------

  // --- Core state: shared by request threads and workers without a lock ----
  std::atomic<double> _current_lat{DEFAULT_LAT};
  std::atomic<double> _current_lng{DEFAULT_LNG};
  SharedValue<std::string> _current_label;
  std::atomic<bool> _is_simulating{false};
  SharedValue<std::function<void(double, double)>> _on_location_update;
  SharedValue<HistoryRecorder> _history_recorder;
  std::filesystem::path _gpx_dir;

  // --- Walk state -------------------------------------------------------------------
  SharedValue<Worker> _walk_thread;
  SharedValue<Worker> _walk_gps_thread;
  Event _walk_stop_event;
  Event _walk_pause_event;  // set: running, clear: paused
  std::atomic<bool> _walk_reverse{false};
  std::atomic<std::size_t> _walk_current_index{0};
  // The leg in progress: it runs from route point `_walk_current_index`
  // towards `_walk_leg_target` in the direction `_walk_leg_reverse`;
  // WALK_NO_LEG while the walk stands on a route point.
  static constexpr std::size_t WALK_NO_LEG = static_cast<std::size_t>(-1);
  std::atomic<std::size_t> _walk_leg_target{WALK_NO_LEG};
  std::atomic<bool> _walk_leg_reverse{false};
  // Where a restarted route worker picks the leg in progress up: the position
  // the phone was given last, so a restart never jumps.
  SharedValue<std::optional<RoutePoint>> _walk_resume_from;
  // Failed position writes of the current walk, in a row, and the last reason;
  // why the walk stopped by itself. Cleared when a walk starts.
  std::atomic<int> _walk_write_failures{0};
  SharedValue<std::string> _walk_write_error;
  SharedValue<std::string> _walk_stop_reason;
  SharedValue<std::vector<RoutePoint>> _walk_active_points;
  std::atomic<double> _walk_active_speed{DEFAULT_WALK_SPEED_MPS};
  std::atomic<bool> _walk_active_loop{false};
  std::atomic<bool> _walk_gpx_active{false};
  // Guards starting a player against leaving playback; the generation is
  // bumped whenever playback starts or ends, so an old watchdog knows it is done.
  std::mutex _gpx_lock;
  std::uint64_t _gpx_generation = 0;  // guarded by _gpx_lock
  std::recursive_mutex _walk_control_lock;

 private:
  bool _clear_virtual_location_service();
  void list_android_devices(std::vector<nlohmann::ordered_json>& records);
  void run_route_worker(std::vector<RoutePoint> points, double speed, bool loop, bool android);
  // How one leg of the route worker ended.
  struct LegEnd {
    bool stopped = false;   // the walk was asked to stop
    bool reversed = false;  // the direction flipped before the leg was done
    bool moved = false;     // a position of this leg was given
    RoutePoint at{};        // the last position given on the leg (its start when none was)
  };
  LegEnd _walk_leg(RoutePoint from, RoutePoint to, double speed, bool android, bool leg_reverse,
                   bool skip_start);
  // Counts a failed write of the walk; answers how many failed in a row.
  int _walk_note_write_failure(const std::string& error);
  void _walk_note_write_success();
  // Ends the walk's threads from inside one of them, recording why.
  void _walk_give_up(const std::string& reason);
  // Forgets any leg in progress: the next route worker starts on a route point.
  void _clear_walk_leg();
  // The next route worker finishes the leg in progress from the current
  // position; with none in progress it starts on its route point.
  void _resume_leg_here(std::size_t route_size);
  [[nodiscard]] JoystickHooks joystick_hooks();
  [[nodiscard]] NativeWindowHooks native_window_hooks();
  [[nodiscard]] std::shared_ptr<const NativeLocationSnapshot> _take_native_location_snapshot();
  [[nodiscard]] bool _restore_native_location_snapshot(const NativeLocationSnapshot& snapshot);
  double jitter(double low, double high);
  std::mutex jitter_mutex_;
  std::uint64_t jitter_state_;
  SimulatorDeps deps_;
  DeviceSession session_;
  IosLocationWriter ios_;
  AndroidLocationWriter android_;
  Joystick joystick_;
  KeepAlive keep_alive_;
  NativeLocationWindow native_window_;
  std::mutex gps_lock_;  // a teleport's Android write
  Event never_;          // a wait that only the stop token ends (the GPS warm-up's pauses)
  // Every thread of the simulator; stopped and joined first at destruction.
  WorkerGroup workers_;
};

}  // namespace tarvolo
