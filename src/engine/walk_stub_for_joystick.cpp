// Stand-in until the walk engine lands: there is no walk to stop yet.
// Remove this file when the walk engine's stop_walk is merged.

#include "engine/device_manager.h"

namespace tarvolo {

void LocationSimulator::stop_walk() {}

}  // namespace tarvolo
