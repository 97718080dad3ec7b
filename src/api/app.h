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
#include "common/worker.h"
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
  static std::unique_ptr<ApiApp> load(SimulatorDeps deps = {}, SettingsDeps settings = {});

  ApiApp(const ApiApp&) = delete;
  ApiApp& operator=(const ApiApp&) = delete;

  [[nodiscard]] LocalHttpServer& server() { return server_; }
  [[nodiscard]] const std::string& token() const { return token_; }
  // The process-wide simulator every device endpoint uses.
  [[nodiscard]] LocationSimulator& simulator() const { return *simulator_; }

  // Binds 127.0.0.1:port; false when the port cannot be bound.
  [[nodiscard]] bool bind(int port);
  // Serves until stop(); returns false when serving failed.
  bool serve();
  void stop();

 private:
  explicit ApiApp(SimulatorDeps deps);
  LocalHttpServer server_;
  Router router_;
  std::string token_;
  std::unique_ptr<LocationSimulator> simulator_;
};

// Endpoint groups, one file each.
void register_page_routes(Router& router, const ApiApp& app);
void register_favorites_routes(Router& router);
void register_saved_route_routes(Router& router);
void register_device_routes(Router& router, LocationSimulator& simulator);
void register_location_routes(Router& router, LocationSimulator& simulator);
void register_walk_routes(Router& router, LocationSimulator& simulator);
void register_joystick_routes(Router& router, LocationSimulator& simulator);
void register_settings_routes(Router& router, LocationSimulator& simulator, SettingsDeps deps);

// A request's `label` as text: trimmed and cut to MAX_LOCATION_LABEL_CHARS.
[[nodiscard]] std::string request_label(const Json& data);

}  // namespace tarvolo::api
