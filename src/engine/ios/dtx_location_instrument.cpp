#include "engine/ios/dtx_location_instrument.h"

#include <stdexcept>
#include <utility>

namespace tarvolo::ios {

DtxLocationInstrument::DtxLocationInstrument(std::shared_ptr<DtxConnection> connection)
    : connection_(std::move(connection)),
      channel_(connection_
                   ? connection_->open_channel(LOCATION_SIMULATION_SERVICE)
                   : throw std::invalid_argument("location instrument needs a connection")) {}

void DtxLocationInstrument::set(double lat, double lng) {
  connection_->call(
      channel_, "simulateLocationWithLatitude:longitude:",
      dtx_arguments({dtx_archived(ArchiveValue(lat)), dtx_archived(ArchiveValue(lng))}));
}

void DtxLocationInstrument::clear() { connection_->call(channel_, "stopLocationSimulation"); }

void DtxLocationInstrument::close() {
  if (connection_->closed()) return;
  try {
    connection_->notify(0, "_channelCanceled:", dtx_arguments({channel_}));
  } catch (const std::exception&) {
    // The link went down meanwhile: the channel is gone with it.
  }
}

}  // namespace tarvolo::ios
