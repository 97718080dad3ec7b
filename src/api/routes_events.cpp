// Events endpoints: the current events, the list, the choice of the current
// event, and teleport or walk to an event's spots while the event allows it.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "api/app.h"
#include "api/messages.h"
#include "api/routes_dice.h"
#include "common/atomic_json.h"
#include "common/desktop_runtime.h"
#include "common/dev_settings.h"
#include "common/json_values.h"
#include "content/events.h"
#include "content/favorites_manager.h"

namespace tarvolo::api {
namespace {

// Serves the events routes. GET current and list answer from the events document, which the store
// reads anew on each request. POST switch stores the chosen event id. POST teleport-spot and
// walk-route move the device to event spots only after event_check lets the named event proceed at
// this instant. A single EventsState, made at registration, is shared by all the handlers through
// a shared_ptr. The simulator and favorites manager are captured by reference, so they must
// outlive the router.
EventInstant now_instant() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// A missing member or a boolean gives nullopt, so true is never read as an offset of 1; other
// values go through json_number.
std::optional<double> offset_of(const Json* value) {
  if (!value || value->is_boolean()) return std::nullopt;
  return json_number(value);
}

struct EventsState {
  EventStore store;
};

// The guard of an operation naming an event; true when it may go on.
bool event_check(const EventStore& store, const Json& body, httplib::Response& res) {
  const Json* id = json_member(body, "event_id");
  // An absent or falsy event_id names no event, so the request passes without the events file
  // being read.
  if (!json_truthy(id)) return true;
  const Json doc = store.read_events();
  const EventInstant now = now_instant();
  // The guard is fed the event found in a fresh read, the body's user_tz, the current instant and
  // this machine's UTC offset.
  const EventGuard guard =
      _event_allows_operation(find_event(doc, *id), offset_of(json_member(body, "user_tz")), now,
                              local_utc_offset_minutes(now));
  if (guard.allowed) return true;
  // The 403 refusal is sent here, so the caller must only return.
  send_json(res,
            Json{{"success", false}, {"error", guard.reason}, {"code", "event_timezone_locked"}},
            403);
  return false;
}

std::string spot_label(const Json& body) {
  const Json* name = json_member(body, "name");
  // Any other name goes through request_label inside a wrapper object: it is trimmed and cut the
  // same way, and an array or object throws InvalidInput.
  if (!name || name->is_null()) return "活動地點";
  return request_label(Json{{"label", *name}});
}

}  // namespace

void register_events_routes(Router& router, LocationSimulator& sim, FavoritesManager& favorites) {
  const auto dev = dev_run_settings();
  // A dev setting can replace the bundled data/events.json. The choice file lives in the user data
  // directory.
  auto state = std::make_shared<EventsState>(
      EventsState{EventStore(dev.events_file.value_or(get_resource_dir() / "data" / "events.json"),
                             get_user_data_dir() / EVENT_CHOICE_FILE)});

  router.get("/api/events/current", [state](const httplib::Request& req, httplib::Response& res) {
    const Json doc = state->store.read_events();
    std::optional<double> user_tz;
    if (req.has_param("user_tz")) user_tz = parse_decimal_text(req.get_param_value("user_tz"));
    const EventInstant now = now_instant();
    // The current event is resolved from the same document read, so the answer and the choice come
    // from one snapshot.
    send_json(res, current_events_answer(doc, state->store.current_event(doc), user_tz, now,
                                         local_utc_offset_minutes(now)));
  });

  router.get("/api/events/list", [state](const httplib::Request&, httplib::Response& res) {
    const Json doc = state->store.read_events();
    send_json(res, events_list_answer(doc, state->store.current_event(doc)));
  });

  router.post("/api/events/switch", [state](const httplib::Request& req, httplib::Response& res) {
    const Json body = read_json_strict(req);
    const Json* id = json_member(body, "event_id");
    // A missing event_id becomes null, which skips the existence check and is stored as the
    // choice. A non-null id must be found in the events document.
    const Json chosen = id ? *id : Json(nullptr);
    if (!chosen.is_null() && !find_event(state->store.read_events(), chosen))
      return send_json(res, Json{{"success", false}, {"error", EVENT_NOT_FOUND}});
    try {
      std::error_code ec;
      // The directory error is swallowed through ec; a write that still fails surfaces as
      // AtomicWriteError and becomes a 500.
      std::filesystem::create_directories(get_user_data_dir(), ec);
      state->store.set_current_event(chosen);
    } catch (const AtomicWriteError& e) {
      std::printf("  ❌ 無法儲存目前活動：%s\n", e.what());
      std::fflush(stdout);
      return send_error(res, 500, "無法儲存目前活動的選擇，請確認使用者資料夾可寫入。");
    }
    send_json(res, Json{{"success", true}});
  });

  router.post("/api/events/teleport-spot",
              [state, &sim, &favorites](const httplib::Request& req, httplib::Response& res) {
                const Json body = read_json_strict(req);
                // On refusal event_check has already answered.
                if (!event_check(state->store, body, res)) return;
                const Json* lat = json_member(body, "lat");
                const Json* lng = json_member(body, "lng");
                // Only absent or null coordinates are caught here; other bad values are left to
                // _parse_coordinates.
                if (!lat || lat->is_null() || !lng || lng->is_null())
                  return send_json(res, Json{{"success", false}, {"error", COORDINATES_MISSING}});
                const Coordinates spot = _parse_coordinates(lat, lng);
                // The connection is checked after the coordinates are parsed, so bad coordinates
                // are reported even when the device is offline.
                if (!sim.verify_connection())
                  return send_json(res, Json{{"success", false}, {"error", DEVICE_OFFLINE}});
                const std::string label = spot_label(body);
                const bool ok = sim.teleport(spot.lat, spot.lng, label);
                if (ok) {
                  // Only a successful teleport is logged. The warm-up runs unless warmup is
                  // present and falsy, and its result is ignored.
                  favorites.add_to_movement_log(spot.lat, spot.lng, label);
                  const Json* warmup = json_member(body, "warmup");
                  if (!warmup || json_truthy(warmup))
                    (void)sim.start_gps_warmup(spot.lat, spot.lng);
                }
                Json answer{{"success", ok}, {"location", sim.current_location()}};
                if (!ok) answer["error"] = "無法傳送到活動地點，請確認裝置連線。";
                send_json(res, answer);
              });

  router.post(
      "/api/events/walk-route", [state, &sim](const httplib::Request& req, httplib::Response& res) {
        const Json body = read_json_strict(req);
        if (!event_check(state->store, body, res)) return;
        const Json* spots = json_member(body, "spots");
        if (!spots || !spots->is_array() || spots->size() < 2)
          return send_json(res, Json{{"success", false}, {"error", "路線需要至少 2 個點"}});
        // The spots become the walk's points with loop off. speed is copied only when present, so
        // an absent one is left to _parse_walk_request.
        Json walk{{"points", *spots}, {"loop", false}};
        if (const Json* speed = json_member(body, "speed")) walk["speed"] = *speed;
        const WalkRequest plan = _parse_walk_request(walk);
        std::vector<LocationSimulator::RoutePoint> route;
        // Only lat and lng of each parsed point reach the simulator.
        for (const auto& p : plan.points) route.push_back({p.lat, p.lng});
        const bool ok = sim.start_walk(route, plan.speed, false);
        Json answer{{"success", ok},
                    {"message", "開始散步路線（" + std::to_string(spots->size()) + " 站）"}};
        if (!ok) answer["error"] = ROUTE_START_FAILED;
        send_json(res, answer);
      });
}

}  // namespace tarvolo::api
