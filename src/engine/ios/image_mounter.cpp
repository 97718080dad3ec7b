#include "engine/ios/image_mounter.h"

#include "engine/ios/lockdown_messages.h"

namespace tarvolo::ios {

bool personalized_image_mounted(ByteStream& mounter, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  rsd_checkin(mounter, deadline);
  PlistPtr request(plist_new_dict());
  plist_dict_set_item(request.get(), "Command", plist_new_string("LookupImage"));
  plist_dict_set_item(request.get(), "ImageType", plist_new_string("Personalized"));
  send_lockdown_message(mounter, request.get(), duration_cast<milliseconds>(deadline - steady_clock::now()));
  PlistPtr reply = receive_lockdown_message(mounter, deadline);
  const std::string error = plist_string(reply.get(), "Error");
  if (!error.empty()) throw StreamError("image mounter: " + error);
  // A list of signatures, empty when nothing is mounted; older phones give
  // one signature as data.
  plist_t signature = plist_dict_get_item(reply.get(), "ImageSignature");
  if (!signature) return false;
  if (plist_get_node_type(signature) == PLIST_ARRAY) return plist_array_get_size(signature) > 0;
  if (plist_get_node_type(signature) == PLIST_DATA) {
    uint64_t size = 0;
    (void)plist_get_data_ptr(signature, &size);
    return size > 0;
  }
  return false;
}

}  // namespace tarvolo::ios
