#include "engine/ios/native_location_services.h"

#include <stdexcept>
#include <utility>

#include "engine/ios/dtx_connection.h"
#include "engine/ios/dtx_location_instrument.h"
#include "engine/ios/native_rsd_endpoint.h"
#include "engine/ios/remote_xpc_connection.h"
#include "engine/ios/tunneld_client.h"

namespace tarvolo::ios {
namespace {

// The DTX connection plus the discovery link it was found through; both
// stay open while instruments run and end together.
class NativeDvtChannel final : public DvtChannel {
 public:
  NativeDvtChannel(std::unique_ptr<ByteStream> rsd, std::shared_ptr<DtxConnection> dtx)
      : rsd_(std::move(rsd)), dtx_(std::move(dtx)) {}
  ~NativeDvtChannel() override { NativeDvtChannel::close(); }

  std::unique_ptr<LocationInstrument> open_location_instrument() override {
    return std::make_unique<DtxLocationInstrument>(dtx_);
  }
  void close() override {
    dtx_->close();
    rsd_->close();
  }

 private:
  std::unique_ptr<ByteStream> rsd_;
  std::shared_ptr<DtxConnection> dtx_;
};

}  // namespace

std::string missing_dtx_service_text() {
  return "the iPhone does not offer the instruments service (com.apple.instruments.dtservicehub): "
         "the developer disk image is not mounted. Mount the developer disk image on the iPhone "
         "(for example by opening Xcode with the iPhone connected) and connect again.";
}

NativeLocationServices::NativeLocationServices(NativeLocationOptions options, UserspaceTunnelFactory userspace)
    : options_(std::move(options)), userspace_(std::move(userspace)) {}

void NativeLocationServices::set_userspace_tunnel_factory(UserspaceTunnelFactory factory) {
  std::lock_guard lock(mutex_);
  userspace_ = std::move(factory);
}

std::unique_ptr<UserspaceTunnel> NativeLocationServices::create_userspace_tunnel(const std::string& udid) {
  UserspaceTunnelFactory factory;
  {
    std::lock_guard lock(mutex_);
    factory = userspace_;
  }
  if (!factory) throw std::runtime_error("userspace tunnel unavailable");
  auto tunnel = factory(udid);
  if (!tunnel) throw std::runtime_error("userspace tunnel unavailable");
  return tunnel;
}

std::vector<std::shared_ptr<RsdEndpoint>> NativeLocationServices::list_tunneld_endpoints() {
  const TunneldClient client(options_.tunneld_address, options_.tunneld_timeout);
  std::vector<std::shared_ptr<RsdEndpoint>> out;
  for (auto& address : client.list()) out.push_back(std::make_shared<NativeRsdEndpoint>(std::move(address)));
  return out;
}

std::unique_ptr<DvtChannel> NativeLocationServices::open_dvt(RsdEndpoint& endpoint) {
  auto* native = dynamic_cast<NativeRsdEndpoint*>(&endpoint);
  if (!native) throw std::invalid_argument("this endpoint does not belong to the native location layer");
  const TunnelAddress& address = native->address();
  if (!address.dialer) throw std::invalid_argument("tunnel endpoint without a dialer");

  std::unique_ptr<ByteStream> rsd = address.dialer->connect(address.host, address.port, options_.connect_timeout);
  RsdHandshakeOptions handshake_options;
  handshake_options.timeout = options_.handshake_timeout;
  const RsdHandshake handshake = rsd_handshake(*rsd, handshake_options);
  const auto service = handshake.services.find(std::string(kDtxServiceName));
  if (service == handshake.services.end()) {
    rsd->close();
    throw std::runtime_error(missing_dtx_service_text());
  }

  std::unique_ptr<ByteStream> dtx_stream;
  try {
    dtx_stream = address.dialer->connect(address.host, service->second, options_.connect_timeout);
  } catch (...) {
    rsd->close();
    throw;
  }
  DtxConnectionOptions dtx_options;
  dtx_options.reply_timeout = options_.reply_timeout;
  auto dtx = std::make_shared<DtxConnection>(std::move(dtx_stream), dtx_options);
  return std::make_unique<NativeDvtChannel>(std::move(rsd), std::move(dtx));
}

}  // namespace tarvolo::ios
