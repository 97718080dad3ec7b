#pragma once
// The location layer built on this program's own RemoteXPC and DTX code:
// tunnels come from the tunnel daemon or from a userspace tunnel, the DVT
// channel is a DTX connection to the instruments service hub.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ios/developer_image.h"
#include "engine/ios/image_signing.h"
#include "engine/ios/location_services.h"

namespace tarvolo::ios {

inline constexpr std::string_view DTX_SERVICE_NAME = "com.apple.instruments.dtservicehub";

using UserspaceTunnelFactory =
    std::function<std::unique_ptr<UserspaceTunnel>(const std::string& udid)>;

struct NativeLocationOptions {
  std::string tunneld_address;  // "" = $TARVOLO_TUNNELD_ADDRESS or the default
  // Every step stays well inside the 45-second opening budget and the
  // 15-second budget of a write.
  std::chrono::milliseconds tunneld_timeout{3000};
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds handshake_timeout{8000};
  std::chrono::milliseconds reply_timeout{8000};
  // The phone's Developer Mode as lockdown reports it; none when unreadable.
  // Asked only to explain a missing instruments service.
  std::function<std::optional<bool>(const std::string& udid)> developer_mode;
  // Set: with Developer Mode on and no personalized image mounted, the image
  // from here is mounted and the service listing asked again.
  std::optional<DeveloperImageSource> developer_image;
  std::optional<SigningService> signing;  // none: the deployment's service
  std::shared_ptr<HttpClient> http;       // none: the shared client
  ProgressReport progress;                // console lines while mounting
  std::chrono::milliseconds upload_timeout{120000};
  // After a mount the phone may need a moment before it lists the service.
  int listing_attempts_after_mount = 5;
  std::chrono::milliseconds listing_interval_after_mount{1000};
};

struct RsdHandshake;
struct TunnelAddress;
// Why the phone offers no instruments service: Developer Mode off, no
// developer disk image mounted, or neither of these.
enum class MissingServiceCause { developer_mode_off, image_not_mounted, unknown };

class NativeLocationServices final : public LocationServices {
 public:
  explicit NativeLocationServices(NativeLocationOptions options = {},
                                  UserspaceTunnelFactory userspace = {});

  // The real userspace tunnel is plugged in here once it exists.
  void set_userspace_tunnel_factory(UserspaceTunnelFactory factory);

  [[nodiscard]] bool available() const override { return true; }
  std::unique_ptr<UserspaceTunnel> create_userspace_tunnel(const std::string& udid) override;
  std::vector<std::shared_ptr<RsdEndpoint>> list_tunneld_endpoints() override;
  // Needs an endpoint of this layer (NativeRsdEndpoint).
  std::unique_ptr<DvtChannel> open_dvt(RsdEndpoint& endpoint) override;

 private:
  // Mounts the image through the mounter the listing names; throws with the user's text.
  void mount_missing_image(const RsdHandshake& handshake, const TunnelAddress& address) const;
  [[nodiscard]] MissingServiceCause diagnose_missing_service(const std::string& udid,
                                                             const RsdHandshake& handshake,
                                                             const TunnelAddress& address) const;

  const NativeLocationOptions options_;
  std::mutex mutex_;
  UserspaceTunnelFactory userspace_;
};

// What the user is told when the phone offers no instruments service, by cause.
[[nodiscard]] std::string missing_dtx_service_text(MissingServiceCause cause);

}  // namespace tarvolo::ios
