#pragma once
// TLS as lockdown services speak it, for the fake phone and our side of its
// link: both ends hold a certificate (the phone its own, the host the one of
// its pairing record) and the phone admits only the paired host.

#include <memory>
#include <string>

#include "engine/ios/record_packet_link.h"

namespace tarvolo::testing {

struct TlsIdentity {
  std::string certificate_pem;
  std::string key_pem;
};

// A fresh self-signed RSA-2048 identity, as a pairing record holds.
[[nodiscard]] TlsIdentity make_tls_identity(const std::string& common_name);

// The host's end: TLS client on the connected socket `fd` (taken over),
// presenting `host`. Throws std::runtime_error when the handshake fails.
[[nodiscard]] std::unique_ptr<ios::RecordChannel> connect_tls_channel(int fd,
                                                                      const TlsIdentity& host);

}  // namespace tarvolo::testing
