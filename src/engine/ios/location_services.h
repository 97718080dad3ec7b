#pragma once
// What the persistent iOS location link needs of the device-services layer:
// tunnels to the phone, the DVT channel and its location-simulation
// instrument. Every call may block and reports failure by throwing an
// exception whose text is shown to the user in a friendlier form.

#include <memory>
#include <string>
#include <vector>

namespace tarvolo::ios {

// A RemoteXPC service-discovery endpoint reached through a tunnel.
class RsdEndpoint {
 public:
  virtual ~RsdEndpoint() = default;
  [[nodiscard]] virtual std::string udid() const = 0;  // the iPhone behind it ("" when unknown)
  virtual void close() = 0;
};

class LocationInstrument {
 public:
  virtual ~LocationInstrument() = default;
  virtual void set(double lat, double lng) = 0;
  virtual void clear() = 0;
  virtual void close() = 0;
};

class DvtChannel {
 public:
  virtual ~DvtChannel() = default;
  virtual std::unique_ptr<LocationInstrument> open_location_instrument() = 0;
  virtual void close() = 0;
};

class UserspaceTunnel {
 public:
  virtual ~UserspaceTunnel() = default;
  virtual std::shared_ptr<RsdEndpoint> open() = 0;
  virtual void close() = 0;  // takes its endpoint down too
};

class LocationServices {
 public:
  virtual ~LocationServices() = default;
  // Whether the DVT channel and the location-simulation instrument exist.
  [[nodiscard]] virtual bool available() const = 0;
  // Automatic pairing on, no fallback to remote pairing.
  virtual std::unique_ptr<UserspaceTunnel> create_userspace_tunnel(const std::string& udid) = 0;
  // The tunnels the privileged tunnel daemon holds; throws when it is not running.
  virtual std::vector<std::shared_ptr<RsdEndpoint>> list_tunneld_endpoints() = 0;
  virtual std::unique_ptr<DvtChannel> open_dvt(RsdEndpoint& endpoint) = 0;
};

// The layer this build provides: the native RemoteXPC/DTX stack.
std::shared_ptr<LocationServices> default_location_services();

}  // namespace tarvolo::ios
