#pragma once
// The location-simulation instrument on a DTX connection: one channel whose
// calls set and clear the position the iPhone reports.

#include <memory>
#include <string_view>

#include "engine/ios/dtx_connection.h"
#include "engine/ios/location_services.h"

namespace tarvolo::ios {

inline constexpr std::string_view LOCATION_SIMULATION_SERVICE =
    "com.apple.instruments.server.services.LocationSimulation";

class DtxLocationInstrument final : public LocationInstrument {
 public:
  // Opens the channel; throws what the connection throws.
  explicit DtxLocationInstrument(std::shared_ptr<DtxConnection> connection);

  void set(double lat, double lng) override;
  void clear() override;
  // Cancels the channel, best effort: a link already down has nothing left
  // to cancel.
  void close() override;

 private:
  std::shared_ptr<DtxConnection> connection_;
  const int32_t channel_;
};

}  // namespace tarvolo::ios
