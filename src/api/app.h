#pragma once
// The local control API: one application object per process, created in the
// server thread, owning the HTTP server and the session token.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/http_frame.h"
#include "api/local_server.h"
#include "common/location_capture.h"
#include "common/worker.h"
#include "content/favorites_manager.h"
#include "engine/android/wifi_adb.h"
#include "engine/device_manager.h"

namespace tarvolo {
class DesktopUpdateManager;
class DesktopPreferenceStore;
}  // namespace tarvolo

namespace tarvolo::api {

// What the settings endpoints reach outside the API; tests replace them.
struct SettingsDeps {
  std::shared_ptr<DesktopUpdateManager> updater;  // null: built with all defaults at load
  DesktopPreferenceStore* preferences = nullptr;  // null: the process-wide store
  // Ends the process after a launched macOS install; default _exit(0).
  std::function<void()> exit_process;
  std::chrono::milliseconds install_exit_delay{1500};
};

class ApiApp {
 public:
  // Builds everything the endpoints need, in the fixed order: application
  // object with its limits, session token, simulator, content stores.
  // `location_capture` is this computer's position service; null where the
  // system has none (the front end then sends the home fields itself).
  static std::unique_ptr<ApiApp> load(SimulatorDeps deps = {}, SettingsDeps settings = {},
                                      std::shared_ptr<LocationCapture> location_capture = nullptr);

  ApiApp(const ApiApp&) = delete;
  ApiApp& operator=(const ApiApp&) = delete;

  [[nodiscard]] LocalHttpServer& server() { return server_; }
  [[nodiscard]] const std::string& token() const { return token_; }
  // The process-wide simulator every device endpoint uses.
  [[nodiscard]] LocationSimulator& simulator() const { return *simulator_; }
  // Favorites, history and movement log in the user data directory.
  [[nodiscard]] FavoritesManager& favorites() { return favorites_; }
  // Phones paired and connected over Wi-Fi during this run.
  [[nodiscard]] WiFiADB& wifi_adb() { return wifi_adb_; }
  // Null when this system cannot tell its own position.
  [[nodiscard]] const std::shared_ptr<LocationCapture>& location_capture() const {
    return location_capture_;
  }

  // Binds 127.0.0.1:port; false when the port cannot be bound.
  [[nodiscard]] bool bind(int port);
  // Serves until stop(); returns false when serving failed.
  bool serve();
  void stop();

 private:
  explicit ApiApp(SimulatorDeps deps);
  // Declared first: the routes and the simulator's history recorder use them until the end.
  FavoritesManager favorites_;
  WiFiADB wifi_adb_;
  LocalHttpServer server_;
  Router router_;
  std::string token_;
  std::unique_ptr<LocationSimulator> simulator_;
  std::shared_ptr<LocationCapture> location_capture_;
  // Timers of the endpoints; last, so they are stopped and joined before the
  // simulator they use goes.
  WorkerGroup workers_;
};

// Endpoint groups, one file each.
void register_page_routes(Router& router, const ApiApp& app);
void register_favorites_routes(Router& router, FavoritesManager& favorites);
void register_saved_route_routes(Router& router);
void register_device_routes(Router& router, LocationSimulator& simulator, WiFiADB& wifi_adb);
void register_location_routes(Router& router, LocationSimulator& simulator,
                              FavoritesManager& favorites);
void register_walk_routes(Router& router, LocationSimulator& simulator);
void register_joystick_routes(Router& router, LocationSimulator& simulator);
void register_settings_routes(Router& router, LocationSimulator& simulator, WorkerGroup& workers,
                              SettingsDeps deps);

// A request's `label` as text: trimmed and cut to MAX_LOCATION_LABEL_CHARS.
[[nodiscard]] std::string request_label(const Json& data);

}  // namespace tarvolo::api
