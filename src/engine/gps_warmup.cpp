// GPS warm-up: a phone that has just been moved far settles faster when the
// new position is repeated a few times with a tiny change.

#include "engine/device_manager.h"

namespace tarvolo {

Worker LocationSimulator::start_gps_warmup(double lat, double lng) {
  const auto pause = deps_.gps_warmup_interval;
  return workers_.start("gps-warmup", [this, lat, lng, pause](std::stop_token stop) {
    for (int i = 0; i < GPS_WARMUP_REPEATS; ++i) {
      // A walk started meanwhile writes positions of its own; repeating the
      // park's position would end it.
      if (!is_walk_active()) {
        const double dlat = jitter(-GPS_WARMUP_JITTER_DEG, GPS_WARMUP_JITTER_DEG);
        const double dlng = jitter(-GPS_WARMUP_JITTER_DEG, GPS_WARMUP_JITTER_DEG);
        (void)teleport(lat + dlat, lng + dlng,
                       "");  // a failed repeat is no failure of the teleport
      }
      never_.wait(pause, stop);
      if (stop.stop_requested()) return;
    }
    if (!is_walk_active()) (void)teleport(lat, lng, "");
  });
}

}  // namespace tarvolo
