// Joystick endpoints: start, steer, set a position directly, stop.

#include <cmath>
#include <stdexcept>

#include "api/app.h"
#include "api/messages.h"
#include "engine/engine_error.h"

namespace tarvolo::api {
namespace {

// An optional number of the body; absent reads as 0, null or unreadable is refused.
double steering_value(const Json& data, const char* key, const char* refusal) {
  const Json* value = member(data, key);
  if (!value) return 0.0;
  // Direction is read before speed, so a body bad in both reports the direction error. The thrown
  // ApiError carries status 400.
  const auto number = to_number(value);
  if (!number) throw ApiError(400, refusal);
  return *number;
}

}  // namespace

void register_joystick_routes(Router& router, LocationSimulator& sim) {
  router.post("/api/joystick/start", [&sim](const httplib::Request&, httplib::Response& res) {
    // A refused start is answered with 409 and the simulator's connection error text.
    if (!sim.start_joystick()) return send_error(res, 409, sim.connection_error());
    send_json(res, Json{{"success", true}, {"error", ""}});
  });

  router.post("/api/joystick/update", [&sim](const httplib::Request& req, httplib::Response& res) {
    // Updates are refused with 409 unless the joystick was started and is still running.
    if (!sim.is_joystick_running()) return send_error(res, 409, "搖桿尚未啟動或已因連線失敗停止。");
    const Json data = read_json_lenient(req);
    const double direction = steering_value(data, "direction", "搖桿方向必須是數值。");
    const double speed = steering_value(data, "speed", "搖桿速度必須是數值。");
    try {
      sim.update_joystick(direction, speed);
    } catch (const InvalidValue& e) {
      // Values the simulator rejects as InvalidValue become a 400 with its message.
      return send_error(res, 400, e.what());
    }
    send_json(res, Json{{"success", true}});
  });

  router.post("/api/joystick/set", [&sim](const httplib::Request& req, httplib::Response& res) {
    // The connection is checked before the body is read.
    if (!sim.verify_connection()) return send_error(res, 409, "裝置已離線，請重新連接。");
    const Json data = read_json_lenient(req);
    const auto lat = to_number(member(data, "lat"));
    const auto lng = to_number(member(data, "lng"));
    if (!lat || !lng) return send_error(res, 400, "需要有效的 lat/lng。");
    // NaN and infinity are refused; the bounds are inclusive, so lat 90 and lng -180 pass.
    if (!std::isfinite(*lat) || !std::isfinite(*lng) || *lat < -90 || *lat > 90 || *lng < -180 ||
        *lng > 180)
      return send_error(res, 400, COORDINATES_OUT_OF_RANGE);

    // Both states are captured before stopping, so the reply can say what was running. Both stops
    // are called whether or not anything ran.
    const bool stopped_walk = sim.is_walk_running();
    const bool stopped_other = sim.get_ruvo_status()["running"].get<bool>();
    sim.stop_ruvo();
    sim.stop_walk();
    // A running joystick worker goes on from the new position.
    const bool ok = sim.teleport(*lat, *lng, "搖桿");
    // A failed location write is answered with 502, and the position reported is whatever
    // current_location holds afterwards.
    send_json(
        res,
        Json{{"success", ok},
             {"stopped_walk", stopped_walk},
             {"stopped_other", stopped_other},
             {"location", sim.current_location()},
             {"error", ok ? "" : "定位寫入失敗，請確認 iPhone 仍已連接並開啟 Developer Mode。"}},
        ok ? 200 : 502);
  });

  router.post("/api/joystick/stop", [&sim](const httplib::Request&, httplib::Response& res) {
    // Always answers success.
    sim.stop_joystick();
    send_json(res, Json{{"success", true}});
  });
}

}  // namespace tarvolo::api
