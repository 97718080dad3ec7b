// libFuzzer target: the signing service's answer, and a signing request built
// from an image's BuildManifest.plist (both come from outside: the network and
// a folder the user points at). The first byte picks which.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/ios/image_signing.h"

using namespace tarvolo::ios;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    try {
      const std::string ticket = ticket_from_signing_answer(bytes);
      if (ticket.empty()) std::abort();  // success always carries a ticket
    } catch (const ImageSigningError&) {
    }
    return 0;
  }
  // Manifests are read as XML here: binary lists go through the binary
  // checker before libplist elsewhere.
  if (bytes.find("<plist") == std::string_view::npos) return 0;
  plist_t node = nullptr;
  plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
  PlistPtr manifest(node);
  PersonalizationIdentifiers phone;
  phone.board_id = 0x0C;
  phone.chip_id = 0x8010;
  phone.all.reset(plist_new_dict());
  plist_dict_set_item(phone.all.get(), "Ap,SikaFuse", plist_new_uint(0));
  try {
    PlistPtr request = build_signing_request(manifest.get(), phone, 1, "nonce", "UUID");
    if (!plist_dict_get_item(request.get(), "ApNonce")) std::abort();
  } catch (const ImageSigningError&) {
  }
  return 0;
}
