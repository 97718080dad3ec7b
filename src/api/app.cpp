/*
 * Builds the local control API application. The private constructor creates the favorites store,
 * the router over the server, a fresh session token and the simulator. load() then installs the
 * POI tag catalog, configures the server with the token and registers every endpoint group against
 * the application's members. Callers then bind(), serve() until stop().
 */
#include "api/app.h"

#include "api/routes_city_walk.h"
#include "api/routes_data.h"
#include "api/routes_dice.h"
#include "api/routes_ruvo.h"
#include "api/routes_theme_parks.h"
#include "common/desktop_runtime.h"
#include "common/secure_random.h"
#include "data/catalog_files.h"

namespace tarvolo::api {

ApiApp::ApiApp(SimulatorDeps deps)
    : favorites_(get_user_data_dir()),
      router_(server_),
      token_(token_urlsafe(32)),
      simulator_(std::make_unique<LocationSimulator>(std::move(deps))) {
  // Every position the simulator reports goes into the favorites history, with a coordinate label
  // when none is given. The captured `this` stays valid because simulator_ is destroyed before
  // favorites_.
  simulator_->set_history_recorder([this](double lat, double lng, const std::string& label) {
    favorites_.add_to_history(lat, lng, label.empty() ? coordinate_label(lat, lng) : label);
  });
}

std::unique_ptr<ApiApp> ApiApp::load(SimulatorDeps deps, SettingsDeps settings,
                                     std::shared_ptr<LocationCapture> location_capture) {
  // Plain new, since make_unique cannot reach the private constructor.
  std::unique_ptr<ApiApp> app(new ApiApp(std::move(deps)));
  app->location_capture_ = std::move(location_capture);
  // Without a valid POI tag catalog the API does not start.
  install_poi_tag_catalog(load_poi_tag_catalog());
  configure_server(app->server_, app->router_, app->token_);
  register_page_routes(app->router_, *app);
  register_device_routes(app->router_, *app->simulator_, app->wifi_adb_);
  register_location_routes(app->router_, *app->simulator_, app->favorites_);
  register_walk_routes(app->router_, *app->simulator_);
  register_joystick_routes(app->router_, *app->simulator_);
  register_favorites_routes(app->router_, app->favorites_);
  register_saved_route_routes(app->router_);
  register_settings_routes(app->router_, *app->simulator_, app->workers_, std::move(settings));
  register_data_routes(app->router_);
  register_city_walk_routes(app->router_, *app->simulator_);
  register_theme_park_routes(app->router_, *app->simulator_, app->favorites_);
  register_theme_park_dice_routes(app->router_);
  register_dice_routes(app->router_);
  register_events_routes(app->router_, *app->simulator_, app->favorites_);
  register_ruvo_routes(app->router_, *app);
  return app;
}

// Binds only the loopback address, so no other machine can connect.
bool ApiApp::bind(int port) { return server_.bind_to_port("127.0.0.1", port); }

bool ApiApp::serve() { return server_.listen_after_bind(); }

void ApiApp::stop() { server_.stop(); }

}  // namespace tarvolo::api
