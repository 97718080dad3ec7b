#include "api/app.h"

#include "common/secure_random.h"

namespace tarvolo::api {

ApiApp::ApiApp() : router_(server_), token_(token_urlsafe(32)) {}

std::unique_ptr<ApiApp> ApiApp::load() {
  std::unique_ptr<ApiApp> app(new ApiApp());
  configure_server(app->server_, app->router_, app->token_);
  register_page_routes(app->router_, *app);
  register_favorites_routes(app->router_);
  return app;
}

bool ApiApp::bind(int port) { return server_.bind_to_port("127.0.0.1", port); }

bool ApiApp::serve() { return server_.listen_after_bind(); }

void ApiApp::stop() { server_.stop(); }

}  // namespace tarvolo::api
