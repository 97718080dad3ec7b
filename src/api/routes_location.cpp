// Location, teleport, clipboard and simulation-status endpoints.

#include <chrono>
#include <cmath>
#include <thread>

#include "api/app.h"
#include "api/messages.h"
#include "common/clipboard.h"
#include "common/text.h"
#include "common/unicode_chars.h"
#include "content/favorites_manager.h"
#include "engine/device_tool.h"

namespace tarvolo::api {
namespace {

// Serves the device-location routes on the shared LocationSimulator: reading the location,
// clipboard read and copy, teleport, stop and cancel, the temporary native-location window and its
// status, plus a probe of device-tool command formats. Teleport parses its input, checks the
// connection and writes the point. Only on success does it record the point in the
// FavoritesManager movement log. The probe tries each tool format in turn and stores the first one
// that works with set_tool_format. Small helpers turn the simulator's window status into JSON
// shared by several routes.
std::string fixed6(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", value);
  return buf;
}

// Uses is_blank_unicode, so a clipboard holding only Unicode spaces counts as empty and the read
// route answers 404.
bool is_blank_text(const std::string& text) { return is_blank_unicode(text); }

Json window_json(const NativeWindowStatus& status) {
  return Json{{"active", status.active},
              {"remaining_seconds", status.remaining_seconds},
              {"restore_failed", status.restore_failed},
              {"error", status.error}};
}

// error and already_active are added only when set, so otherwise clients see them absent.
Json window_start_json(const NativeWindowStart& start) {
  Json out{{"success", start.success}, {"pause", window_json(start.pause)}};
  if (!start.error.empty()) out["error"] = start.error;
  if (start.already_active) out["already_active"] = true;
  return out;
}

Json sim_status(LocationSimulator& sim) {
  return Json{{"success", true},
              {"simulating", sim.is_simulating()},
              {"walking", sim.is_walk_running()},
              {"temporary_pause", window_json(sim.native_location_window_status())}};
}

// Tries each command-line format as a long-running tool process.
Json gps_command_test(LocationSimulator& sim) {
  // The device's current location is used as the test coordinates; an unknown udid is passed as an
  // empty string.
  if (!sim.verify_connection()) return Json{{"success", false}, {"error", "裝置未連接"}};
  const Json location = sim.current_location();
  const double lat = location["lat"].get<double>();
  const double lng = location["lng"].get<double>();
  const std::string udid = sim.udid().value_or("");
  Json results = Json::array();
  // Formats are tried in order; index is reported from 0 and the message numbers it from 1.
  for (int index = 0; index < DEVICE_TOOL_FORMAT_COUNT; ++index) {
    const std::string number = std::to_string(index + 1);
    std::unique_ptr<ChildProcess> tool;
    try {
      // A tool that cannot be started is recorded as a failure and the next format is tried.
      tool = start_device_tool(device_tool_set_command(index, udid, lat, lng));
    } catch (const std::exception& e) {
      results.push_back(Json{{"index", index}, {"success", false}, {"error", e.what()}});
      continue;
    }
    // Waits up to 1.5 s. With no exit code the tool is still running, so the format is taken as
    // persistent, the process tree is killed and the format is stored.
    const auto code = tool->wait(std::chrono::milliseconds(1500));
    if (!code) {
      _kill_process_tree(*tool);
      results.push_back(Json{{"index", index}, {"success", true}, {"persistent", true}});
      sim.set_tool_format(index);
      return Json{{"success", true},
                  {"format_index", index},
                  {"persistent", true},
                  {"message", "格式 " + number + " 成功（持久連線模式 ✅ GPS 不會跳回）"},
                  {"all_results", results}};
    }
    // Exit code 0 is also a success, but in exit mode; any other code fails and the loop moves on.
    if (*code == 0) {
      results.push_back(Json{{"index", index}, {"success", true}, {"persistent", false}});
      sim.set_tool_format(index);
      return Json{{"success", true},
                  {"format_index", index},
                  {"persistent", false},
                  {"message", "格式 " + number + " 成功（進程退出模式，監控會自動重啟）"},
                  {"all_results", results}};
    }
    // The tool's outputs go to the null device, so there is nothing to show.
    results.push_back(Json{{"index", index}, {"success", false}, {"stdout", ""}, {"stderr", ""}});
  }
  return Json{{"success", false},
              {"error", "所有 6 種 GPS 指令格式都失敗。請確認 tunneld 是否在執行中。"},
              {"all_results", results}};
}

}  // namespace

void register_location_routes(Router& router, LocationSimulator& sim, FavoritesManager& favorites) {
  router.get("/api/location", [&sim](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"success", true},
                        {"location", sim.current_location()},
                        {"is_simulating", sim.is_simulating()}});
  });

  router.get("/api/clipboard/read", [](const httplib::Request&, httplib::Response& res) {
    std::string text;
    try {
      text = clipboard_read();
    } catch (const ClipboardError& e) {
      return send_error(res, 500, e.what());
    }
    if (is_blank_text(text)) return send_error(res, 404, "剪貼簿沒有可用文字。");
    send_json(res, Json{{"success", true}, {"text", text}});
  });

  router.post("/api/location/copy", [&sim](const httplib::Request&, httplib::Response& res) {
    const Json location = sim.current_location();
    const double lat = location["lat"].get<double>();
    const double lng = location["lng"].get<double>();
    // The coordinates have 6 decimals, so 25.0339639 gives "25.033964". A non-empty trimmed label
    // goes on its own line above them.
    const std::string label = trim(location["label"].get<std::string>());
    if (!std::isfinite(lat) || !std::isfinite(lng) || std::fabs(lat) > 90 || std::fabs(lng) > 180)
      return send_error(res, 409, "目前座標無效，無法複製。");
    const std::string coordinates = fixed6(lat) + ", " + fixed6(lng);
    const std::string text = label.empty() ? coordinates : label + "\n" + coordinates;
    try {
      clipboard_write(text);
    } catch (const ClipboardError& e) {
      return send_error(res, 500, e.what());
    }
    send_json(res, Json{{"success", true}, {"text", text}, {"includes_place", !label.empty()}});
  });

  router.post("/api/teleport",
              [&sim, &favorites](const httplib::Request& req, httplib::Response& res) {
                const Json data = read_json_lenient(req);
                // Coordinates and label are parsed before the connection check, so bad input is
                // reported even when the device is offline.
                const Coordinates c = _parse_coordinates(member(data, "lat"), member(data, "lng"));
                const std::string label = request_label(data);
                if (!sim.verify_connection()) return send_error(res, 400, DEVICE_OFFLINE);
                const bool ok = sim.teleport(c.lat, c.lng, label);
                // Only a successful write enters the movement log; a failed one is answered with
                // 502.
                if (ok) favorites.add_to_movement_log(c.lat, c.lng, label);
                send_json(res,
                          Json{{"success", ok},
                               {"location", sim.current_location()},
                               {"error", ok ? "" : LOCATION_WRITE_FAILED}},
                          ok ? 200 : 502);
              });

  router.post("/api/stop", [&sim](const httplib::Request&, httplib::Response& res) {
    // success mirrors what stop_simulation returned.
    send_json(res, Json{{"success", sim.stop_simulation()}});
  });

  router.post("/api/gps/test", [&sim](const httplib::Request&, httplib::Response& res) {
    send_json(res, gps_command_test(sim));
  });

  router.post("/api/sim/cancel", [&sim](const httplib::Request&, httplib::Response& res) {
    if (!sim.stop_simulation()) {
      std::string error = sim.connection_error();
      // When the simulator gives no connection error, a generic message is used; the failure is
      // answered with 500.
      if (error.empty()) error = "定位服務未能完整停止，請重新連接裝置後再試。";
      return send_json(res, Json{{"success", false}, {"cancelled", false}, {"error", error}}, 500);
    }
    send_json(res, Json{{"success", true},
                        {"cancelled", true},
                        {"hint", "已停止所有模擬；下次骰子/傳送會自動重啟"}});
  });

  router.post("/api/location/pause-temporary",
              [&sim](const httplib::Request&, httplib::Response& res) {
                // Opens the native-location window for NATIVE_LOCATION_WINDOW_SECONDS; a failed
                // start is answered with 409.
                const NativeWindowStart result =
                    sim.start_native_location_window(NATIVE_LOCATION_WINDOW_SECONDS);
                send_json(res, window_start_json(result), result.success ? 200 : 409);
              });

  router.get("/api/location/pause-status", [&sim](const httplib::Request&, httplib::Response& res) {
    send_json(res,
              Json{{"success", true}, {"pause", window_json(sim.native_location_window_status())}});
  });

  router.get("/api/sim/status", [&sim](const httplib::Request&, httplib::Response& res) {
    send_json(res, sim_status(sim));
  });
}

}  // namespace tarvolo::api
