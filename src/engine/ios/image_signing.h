#pragma once
// The ticket that lets a phone mount the personalized developer disk image:
// a signing request built from the image's BuildManifest.plist and the
// phone's identifiers, sent to Apple's signing service, whose answer carries
// the ticket (an IM4M) inside a form-encoded body.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ios/image_mounter.h"
#include "engine/ios/lockdown_messages.h"

namespace tarvolo {
class HttpClient;
}

namespace tarvolo::ios {

// Why no ticket came. `kind` says whose fault it is, for the user's message.
class ImageSigningError : public std::runtime_error {
 public:
  enum class Kind {
    no_matching_identity,  // the image does not list this phone's board and chip
    bad_manifest,          // BuildManifest.plist unreadable or incomplete
    refused,               // the service answered with an error status
    unreachable,           // no answer: network, TLS, time-out, untrusted redirect
    bad_answer,            // an answer that holds no ticket
  };
  ImageSigningError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  [[nodiscard]] Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The signing request for the build identity of `build_manifest` (a parsed
// BuildManifest.plist) whose ApBoardID and ApChipID match the phone. Every
// trusted manifest entry goes in with its Digest (empty when it has none), its
// Info left out and the LoadableTrustCache request rules applied.
[[nodiscard]] PlistPtr build_signing_request(plist_t build_manifest,
                                             const PersonalizationIdentifiers& phone, uint64_t ecid,
                                             std::string_view nonce, std::string_view request_uuid);

// The ticket in the service's answer
// ("STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist>"); throws ImageSigningError.
[[nodiscard]] std::string ticket_from_signing_answer(std::string_view body);

struct SigningService {
  std::string url;                         // https only
  std::vector<std::string> trusted_hosts;  // the address and every redirect must name one
  std::chrono::milliseconds timeout{20000};
};
// The deployment's service (TARVOLO_DEV_TSS_URL in a development run).
[[nodiscard]] SigningService default_signing_service();

// POSTs the request and returns the ticket; throws ImageSigningError.
[[nodiscard]] std::string fetch_signing_ticket(HttpClient& http, const SigningService& service,
                                               plist_t request);

}  // namespace tarvolo::ios
