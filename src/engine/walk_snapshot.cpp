// The walk as the native-location window keeps and restarts it.

#include "engine/device_manager.h"

namespace tarvolo {

LocationSimulator::WalkSnapshot LocationSimulator::walk_snapshot() const {
  WalkSnapshot snapshot;
  snapshot.running = _walk_thread.load().is_alive() || _walk_gpx_active.load();
  snapshot.paused = snapshot.running && is_walk_paused();
  snapshot.points = _walk_active_points.load();
  snapshot.speed = _walk_active_speed.load();
  snapshot.loop = _walk_active_loop.load();
  snapshot.reverse = _walk_reverse.load();
  return snapshot;
}

void LocationSimulator::restart_walk_from(const WalkSnapshot& snapshot) {
  _walk_active_points = snapshot.points;
  _walk_active_speed = snapshot.speed;
  _walk_active_loop = snapshot.loop;
  _walk_reverse = snapshot.reverse;
  _walk_current_index = _find_nearest_route_index();
  _clear_walk_leg();
  _walk_gpx_active = false;
  _walk_stop_event.clear();
  // Paused before the worker starts, so it takes no step.
  if (snapshot.paused)
    pause_walk();
  else
    _walk_pause_event.set();
  _start_step_walk(snapshot.points, snapshot.speed, snapshot.loop);
}

}  // namespace tarvolo
