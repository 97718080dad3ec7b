#pragma once
// The dice: a random POI, a random point in a city, and their catalogs; and
// the events area with its spot teleport and walk.

#include "api/http_frame.h"

namespace tarvolo {
class FavoritesManager;
class LocationSimulator;
}  // namespace tarvolo

namespace tarvolo::api {

// Loads the starter pack and the dice-city catalog once.
void register_dice_routes(Router& router);
// `workers` runs the GPS warm-ups after a spot teleport; it must be stopped
// before the simulator goes.
void register_events_routes(Router& router, LocationSimulator& simulator,
                            FavoritesManager& favorites);

}  // namespace tarvolo::api
