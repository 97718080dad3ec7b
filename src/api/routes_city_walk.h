#pragma once
// City walks, event routes, speed presets and the destination date check.

#include "api/http_frame.h"

namespace tarvolo {
class LocationSimulator;
}

namespace tarvolo::api {

// Installs the city-walk areas table on its first call in the process.
void register_city_walk_routes(Router& router, LocationSimulator& simulator);

}  // namespace tarvolo::api
