// The page itself, its style sheet, static files and the environment.

#include <algorithm>
#include <fstream>
#include <sstream>

#include "api/app.h"
#include "api/local_guard.h"
#include "common/desktop_runtime.h"
#include "engine/walk_limits.h"

namespace tarvolo::api {
namespace {

// Registers the routes that serve the browser page and its support data. The index page and style
// sheet are read from the resource folder's templates on every request through read_file and
// serve_template, and a missing template throws instead of answering an empty page. The index
// answer also sets the local API token as an HttpOnly, SameSite=Strict cookie. The JSON routes
// report health, desktop status and environment facts, and the /static folder is mounted on the
// underlying server last.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void serve_template(httplib::Response& res, const std::string& name, const char* content_type) {
  auto body = read_file(get_resource_dir() / "templates" / name);
  if (!body) throw std::runtime_error("template missing: " + name);
  res.set_content(std::move(*body), content_type);
}

}  // namespace

void register_page_routes(Router& router, const ApiApp& app) {
  // The token is copied once at registration, so every page answer carries the same value without
  // asking the app again.
  const std::string token = app.token();
  router.get("/", [token](const httplib::Request&, httplib::Response& res) {
    serve_template(res, "index.html", "text/html; charset=utf-8");
    res.set_header("Set-Cookie", std::string(LOCAL_API_COOKIE) + "=" + token +
                                     "; HttpOnly; Path=/; SameSite=Strict");
  });

  router.get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"ok", true}});
  });

  router.get("/design-system.css", [](const httplib::Request&, httplib::Response& res) {
    serve_template(res, "design-system.css", "text/css; charset=utf-8");
  });

  router.get("/api/desktop/status", [](const httplib::Request&, httplib::Response& res) {
    Json body{{"success", true}};
    body.update(get_desktop_status());
    send_json(res, body);
  });

  // The environment handler keeps a reference to this simulator, so the app must outlive the
  // router's handlers.
  LocationSimulator& simulator = app.simulator();
  router.get("/api/env", [&simulator](const httplib::Request&, httplib::Response& res) {
    const Json status = get_desktop_status();
    std::string name = status["platform_name"].get<std::string>();
    // Lower-casing goes byte by byte through unsigned char, so only ASCII letters change and
    // multibyte UTF-8 bytes pass through untouched.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    send_json(res, Json{{"success", true},
                        {"platform", "desktop"},
                        {"desktop_platform", name},
                        {"version", APP_VERSION},
                        {"mock_ready", simulator.device().has_value()},
                        {"min_walk_speed_mps", MIN_WALK_SPEED_MPS},
                        {"max_walk_speed_mps", MAX_WALK_SPEED_MPS},
                        {"default_walk_speed_mps", DEFAULT_WALK_SPEED_MPS}});
  });

  // httplib's mount point refuses paths that climb out of the folder.
  router.server().set_mount_point("/static", (get_resource_dir() / "static").string());
}

}  // namespace tarvolo::api
