// Walk endpoints.

#include "api/app.h"
#include "api/messages.h"
#include "engine/custom_walk.h"

namespace tarvolo::api {
namespace {

std::vector<LocationSimulator::RoutePoint> route_of(const std::vector<Coordinates>& points) {
  std::vector<LocationSimulator::RoutePoint> route;
  route.reserve(points.size());
  for (const auto& p : points) route.push_back({p.lat, p.lng});
  return route;
}

}  // namespace

void register_walk_routes(Router& router, LocationSimulator& sim) {
  router.post("/api/walk/start", [&sim](const httplib::Request& req, httplib::Response& res) {
    const WalkRequest walk = _parse_walk_request(read_json_lenient(req));
    const bool ok = sim.start_walk(route_of(walk.points), walk.speed, walk.loop);
    send_json(res,
              Json{{"success", ok}, {"error", ok ? "" : "無法啟動路線，請確認 iPhone 已連線。"}},
              ok ? 200 : 409);
  });

  router.post("/api/walk/stop", [&sim](const httplib::Request&, httplib::Response& res) {
    sim.stop_walk();
    send_json(res, Json{{"success", true}});
  });

  router.post("/api/walk/pause", [&sim](const httplib::Request&, httplib::Response& res) {
    sim.pause_walk();
    send_json(res, Json{{"success", true}});
  });

  router.post("/api/walk/resume", [&sim](const httplib::Request&, httplib::Response& res) {
    sim.resume_walk();
    send_json(res, Json{{"success", true}});
  });

  router.get("/api/walk/status", [&sim](const httplib::Request&, httplib::Response& res) {
    Json body{{"success", true}};
    body.update(sim.get_walk_status().to_json());
    send_json(res, body);
  });

  router.post("/api/walk/speed", [&sim](const httplib::Request& req, httplib::Response& res) {
    const Json data = read_json_lenient(req);
    const auto speed = to_number(member(data, "speed"));
    if (!speed) throw InvalidInput(SPEED_NOT_A_NUMBER);
    try {
      if (!sim.update_walk_speed(*speed)) return send_error(res, 409, "目前沒有正在進行的散步。");
    } catch (const WalkStateError& e) {
      return send_error(res, 409, e.what());
    }
    send_json(res, Json{{"success", true}, {"speed", *speed}});
  });

  router.post(
      "/api/walk/start_custom", [&sim](const httplib::Request& req, httplib::Response& res) {
        const CustomWalkPlan plan = plan_custom_walk(read_json_strict(req));
        switch (plan.problem) {
          case CustomWalkProblem::none:
            break;
          case CustomWalkProblem::text_not_string:
            return send_error(res, 400, plan.error);
          case CustomWalkProblem::too_few_points:
          case CustomWalkProblem::too_many_waypoints:
            return send_json(
                res, Json{{"success", false}, {"error", plan.error}, {"count", plan.count}}, 400);
        }
        const bool ok = sim.start_walk(route_of(plan.route), plan.speed, false);
        send_json(res, Json{{"success", ok},
                            {"count", plan.count},
                            {"total_waypoints", plan.route.size()},
                            {"loops", plan.loops},
                            {"speed", plan.speed}});
      });

  router.post("/api/walk/toggle_reverse", [&sim](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"success", true}, {"is_reversed", sim.toggle_reverse_walk()}});
  });
}

}  // namespace tarvolo::api
