/*
 * Opens the developer-tools channel for location simulation over a tunnel endpoint. `open_dvt`
 * connects to the endpoint's discovery port, reads the service listing and looks up the DTX
 * service. If it is missing, the cause is diagnosed from Developer Mode and the image mounter;
 * when the image is missing and one is configured, it is mounted and the listing retried. The DTX
 * stream and the still open discovery stream are then owned together by one channel. The userspace
 * tunnel factory can be swapped from another thread, guarded by `mutex_`.
 */
#include "engine/ios/native_location_services.h"

#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/ios/dtx_connection.h"
#include "engine/ios/dtx_location_instrument.h"
#include "engine/ios/image_mounter.h"
#include "engine/ios/lockdown_messages.h"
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
  // The qualified call avoids virtual dispatch in a destructor.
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

// Maps a diagnosed cause to a user-facing message; `unknown` falls through to the text for an
// image that is mounted while the service is still missing.
std::string missing_dtx_service_text(MissingServiceCause cause) {
  switch (cause) {
    case MissingServiceCause::developer_mode_off:
      // Names Developer Mode, so the connection's advice for it applies.
      return "iPhone 的開發者模式（Developer Mode）尚未開啟，定位模擬服務無法使用。"
             "請到「設定 → 隱私權與安全性 → 開發者模式」開啟，依畫面重新啟動 iPhone 並確認後，再按一次連線。";
    case MissingServiceCause::image_not_mounted:
      return "iPhone 尚未掛載開發者磁碟映像（iPhone 每次重新啟動後都要重新掛載），定位模擬服務因此無法使用。"
             "請讓 iPhone 保持解鎖並以傳輸線連接，掛載個人化開發者磁碟映像（例如用 pymobiledevice3 的 "
             "mounter auto-mount）後，再按一次連線。";
    case MissingServiceCause::unknown:
      break;
  }
  return "iPhone 已掛載開發者磁碟映像，卻仍未提供定位模擬服務。請重新啟動 iPhone，保持解鎖後再按一次連線。";
}

NativeLocationServices::NativeLocationServices(NativeLocationOptions options,
                                               UserspaceTunnelFactory userspace)
    : options_(std::move(options)), userspace_(std::move(userspace)) {}

void NativeLocationServices::set_userspace_tunnel_factory(UserspaceTunnelFactory factory) {
  std::lock_guard lock(mutex_);
  userspace_ = std::move(factory);
}

// The factory is copied under the lock and called outside it, so a slow factory never blocks
// `set_userspace_tunnel_factory`. An empty factory and a null result both throw.
std::unique_ptr<UserspaceTunnel> NativeLocationServices::create_userspace_tunnel(
    const std::string& udid) {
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
  for (auto& address : client.list())
    out.push_back(std::make_shared<NativeRsdEndpoint>(std::move(address)));
  return out;
}

// Only an explicit `false` from the Developer Mode callback counts; if it throws or is not set,
// the image check decides. Without a listed mounter, and when the mounter cannot be asked, the
// cause is a missing image.
MissingServiceCause NativeLocationServices::diagnose_missing_service(
    const std::string& udid, const RsdHandshake& handshake, const TunnelAddress& address) const {
  if (options_.developer_mode) {
    std::optional<bool> enabled;
    try {
      enabled = options_.developer_mode(udid);
    } catch (const std::exception&) {
      // Unreadable: the image check below still tells something.
    }
    if (enabled == false) return MissingServiceCause::developer_mode_off;
  }
  const auto mounter = handshake.services.find(std::string(IMAGE_MOUNTER_SHIM_SERVICE));
  if (mounter == handshake.services.end()) return MissingServiceCause::image_not_mounted;
  try {
    auto stream = address.dialer->connect(address.host, mounter->second, options_.connect_timeout);
    const bool mounted = personalized_image_mounted(
        *stream, std::chrono::steady_clock::now() + options_.handshake_timeout);
    stream->close();
    return mounted ? MissingServiceCause::unknown : MissingServiceCause::image_not_mounted;
  } catch (const std::exception&) {
    // The mounter would not say: the missing image is by far the likeliest.
    return MissingServiceCause::image_not_mounted;
  }
}

// The mounter lambda captures `address` and `port` by reference, which is valid only because
// `mount_developer_image` uses it before this call returns. Each opened mounter stream gets the
// RSD check-in first, as a shim service requires.
void NativeLocationServices::mount_missing_image(const RsdHandshake& handshake,
                                                 const TunnelAddress& address) const {
  const auto mounter = handshake.services.find(std::string(IMAGE_MOUNTER_SHIM_SERVICE));
  if (!handshake.ecid || mounter == handshake.services.end())
    throw std::runtime_error(missing_dtx_service_text(MissingServiceCause::image_not_mounted));
  const DeveloperImageFiles files = load_developer_image(*options_.developer_image);
  MountRequest request;
  const uint16_t port = mounter->second;
  request.open_mounter = [&]() {
    auto stream = address.dialer->connect(address.host, port, options_.connect_timeout);
    rsd_checkin(*stream, std::chrono::steady_clock::now() + options_.handshake_timeout);
    return stream;
  };
  request.ecid = *handshake.ecid;
  request.signing = options_.signing ? *options_.signing : default_signing_service();
  request.http = options_.http;
  request.progress = options_.progress;
  request.step_timeout = options_.handshake_timeout;
  request.upload_timeout = options_.upload_timeout;
  mount_developer_image(request, files);
}

// Only endpoints made by `list_tunneld_endpoints` can be cast here; others are rejected before any
// connection.
std::unique_ptr<DvtChannel> NativeLocationServices::open_dvt(RsdEndpoint& endpoint) {
  auto* native = dynamic_cast<NativeRsdEndpoint*>(&endpoint);
  if (!native)
    throw std::invalid_argument("this endpoint does not belong to the native location layer");
  const TunnelAddress& address = native->address();
  if (!address.dialer) throw std::invalid_argument("tunnel endpoint without a dialer");

  RsdHandshakeOptions handshake_options;
  handshake_options.timeout = options_.handshake_timeout;
  // Assigns the connection through `rsd`, so the caller owns the discovery stream and can close it
  // whatever the handshake does.
  const auto list_services = [&](std::unique_ptr<ByteStream>& rsd) {
    rsd = address.dialer->connect(address.host, address.port, options_.connect_timeout);
    return rsd_handshake(*rsd, handshake_options);
  };
  std::unique_ptr<ByteStream> rsd;
  RsdHandshake handshake = list_services(rsd);
  auto service = handshake.services.find(std::string(DTX_SERVICE_NAME));
  if (service == handshake.services.end()) {
    // Closed before diagnosing and mounting, since each retry below opens a fresh listing.
    rsd->close();
    const MissingServiceCause cause = diagnose_missing_service(endpoint.udid(), handshake, address);
    // Mounting is tried only for a missing image with a configured image; every other cause ends
    // here with its message.
    if (cause != MissingServiceCause::image_not_mounted || !options_.developer_image)
      throw std::runtime_error(missing_dtx_service_text(cause));
    try {
      mount_missing_image(handshake, address);
    } catch (const DeveloperImageError&) {
      throw;
    } catch (const std::exception&) {
      // Not the image's fault (the listing named no mounter): say what is missing.
      throw std::runtime_error(missing_dtx_service_text(MissingServiceCause::image_not_mounted));
    }
    // After a mount the phone may need a moment before it lists the service.
    for (int attempt = 1;; ++attempt) {
      handshake = list_services(rsd);
      service = handshake.services.find(std::string(DTX_SERVICE_NAME));
      if (service != handshake.services.end()) break;
      rsd->close();
      if (attempt >= options_.listing_attempts_after_mount)
        throw std::runtime_error(missing_dtx_service_text(MissingServiceCause::unknown));
      std::this_thread::sleep_for(options_.listing_interval_after_mount);
    }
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
