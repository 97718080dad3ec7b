#include "engine/ios/image_mounter.h"

#include <algorithm>

namespace tarvolo::ios {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* PERSONALIZED = "Personalized";
constexpr const char* DEVELOPER_DISK_IMAGE = "DeveloperDiskImage";
// The image goes out in pieces so that one slow piece, not the whole
// upload, is bounded by the time left.
constexpr size_t UPLOAD_PIECE = 256 * 1024;

std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

PlistPtr command(const char* name) {
  PlistPtr request(plist_new_dict());
  plist_dict_set_item(request.get(), "Command", plist_new_string(name));
  return request;
}

void set_data(plist_t dict, const char* key, std::string_view bytes) {
  plist_dict_set_item(dict, key, plist_new_data(bytes.data(), bytes.size()));
}

[[noreturn]] void throw_refusal(plist_t reply) {
  throw ImageMounterError(plist_string(reply, "Error"), plist_string(reply, "DetailedError"));
}

PlistPtr receive_answer(ByteStream& mounter, Clock::time_point deadline) {
  PlistPtr reply = receive_lockdown_message(mounter, deadline);
  if (plist_dict_get_item(reply.get(), "Error")) throw_refusal(reply.get());
  return reply;
}

PlistPtr exchange(ByteStream& mounter, plist_t request, Clock::time_point deadline) {
  send_lockdown_message(mounter, request, left(deadline));
  return receive_answer(mounter, deadline);
}

std::optional<std::string> data_item(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_DATA) return std::nullopt;
  uint64_t size = 0;
  const char* bytes = plist_get_data_ptr(item, &size);
  return std::string(bytes ? bytes : "", bytes ? size : 0);
}

void expect_status(plist_t reply, const char* status, const char* step) {
  const std::string got = plist_string(reply, "Status");
  if (got != status)
    throw StreamError(std::string("image mounter: ") + step + " answered \"" + got + "\"");
}

}  // namespace

ImageMounterError::ImageMounterError(std::string error, std::string detail)
    : StreamError("image mounter: " + (error.empty() ? std::string("error") : error) +
                  (detail.empty() ? "" : " (" + detail + ")")),
      error_(std::move(error)),
      detail_(std::move(detail)) {}

bool personalized_image_mounted(ByteStream& mounter, Clock::time_point deadline) {
  rsd_checkin(mounter, deadline);
  return lookup_personalized_image(mounter, deadline);
}

bool lookup_personalized_image(ByteStream& mounter, Clock::time_point deadline) {
  PlistPtr request = command("LookupImage");
  plist_dict_set_item(request.get(), "ImageType", plist_new_string(PERSONALIZED));
  PlistPtr reply = exchange(mounter, request.get(), deadline);
  plist_t present = plist_dict_get_item(reply.get(), "ImagePresent");
  if (present && plist_get_node_type(present) == PLIST_BOOLEAN) {
    uint8_t value = 1;
    plist_get_bool_val(present, &value);
    if (!value) return false;
  }
  // A list of signatures, empty when nothing is mounted; older phones give
  // one signature as data.
  plist_t signature = plist_dict_get_item(reply.get(), "ImageSignature");
  if (!signature) return false;
  if (plist_get_node_type(signature) == PLIST_ARRAY) return plist_array_get_size(signature) > 0;
  if (auto one = data_item(reply.get(), "ImageSignature")) return !one->empty();
  return false;
}

std::optional<std::string> query_personalization_manifest(ByteStream& mounter,
                                                          std::string_view image_sha384,
                                                          Clock::time_point deadline) {
  PlistPtr request = command("QueryPersonalizationManifest");
  plist_dict_set_item(request.get(), "PersonalizedImageType",
                      plist_new_string(DEVELOPER_DISK_IMAGE));
  plist_dict_set_item(request.get(), "ImageType", plist_new_string(DEVELOPER_DISK_IMAGE));
  set_data(request.get(), "ImageSignature", image_sha384);
  send_lockdown_message(mounter, request.get(), left(deadline));
  PlistPtr reply = receive_lockdown_message(mounter, deadline);
  // No manifest is an Error answer; a missing image signature means the same.
  if (plist_dict_get_item(reply.get(), "Error")) return std::nullopt;
  auto manifest = data_item(reply.get(), "ImageSignature");
  if (!manifest || manifest->empty()) return std::nullopt;
  return manifest;
}

PersonalizationIdentifiers query_personalization_identifiers(ByteStream& mounter,
                                                             Clock::time_point deadline) {
  PlistPtr request = command("QueryPersonalizationIdentifiers");
  plist_dict_set_item(request.get(), "PersonalizedImageType",
                      plist_new_string(DEVELOPER_DISK_IMAGE));
  PlistPtr reply = exchange(mounter, request.get(), deadline);
  plist_t found = plist_dict_get_item(reply.get(), "PersonalizationIdentifiers");
  if (!found || plist_get_node_type(found) != PLIST_DICT)
    throw StreamError("image mounter: no personalization identifiers in the answer");
  PersonalizationIdentifiers out;
  out.all.reset(plist_copy(found));
  const auto number = [&](const char* key) {
    plist_t item = plist_dict_get_item(found, key);
    if (!item || plist_get_node_type(item) != PLIST_UINT)
      throw StreamError(std::string("image mounter: personalization identifier ") + key +
                        " missing");
    uint64_t value = 0;
    plist_get_uint_val(item, &value);
    return value;
  };
  out.board_id = number("BoardId");
  out.chip_id = number("ChipID");
  return out;
}

std::string query_nonce(ByteStream& mounter, Clock::time_point deadline) {
  PlistPtr request = command("QueryNonce");
  plist_dict_set_item(request.get(), "PersonalizedImageType",
                      plist_new_string(DEVELOPER_DISK_IMAGE));
  PlistPtr reply = exchange(mounter, request.get(), deadline);
  auto nonce = data_item(reply.get(), "PersonalizationNonce");
  if (!nonce || nonce->empty())
    throw StreamError("image mounter: no personalization nonce in the answer");
  return *nonce;
}

void upload_personalized_image(ByteStream& mounter, std::string_view image, std::string_view ticket,
                               Clock::time_point deadline) {
  PlistPtr request = command("ReceiveBytes");
  plist_dict_set_item(request.get(), "ImageType", plist_new_string(PERSONALIZED));
  plist_dict_set_item(request.get(), "ImageSize", plist_new_uint(image.size()));
  set_data(request.get(), "ImageSignature", ticket);
  PlistPtr ack = exchange(mounter, request.get(), deadline);
  expect_status(ack.get(), "ReceiveBytesAck", "ReceiveBytes");
  for (size_t at = 0; at < image.size(); at += UPLOAD_PIECE)
    mounter.send_all(image.substr(at, UPLOAD_PIECE), left(deadline));
  PlistPtr done = receive_answer(mounter, deadline);
  expect_status(done.get(), "Complete", "the upload");
}

void mount_personalized_image(ByteStream& mounter, std::string_view ticket,
                              std::string_view trust_cache, Clock::time_point deadline) {
  PlistPtr request = command("MountImage");
  plist_dict_set_item(request.get(), "ImageType", plist_new_string(PERSONALIZED));
  set_data(request.get(), "ImageSignature", ticket);
  set_data(request.get(), "ImageTrustCache", trust_cache);
  PlistPtr reply = exchange(mounter, request.get(), deadline);
  expect_status(reply.get(), "Complete", "MountImage");
}

}  // namespace tarvolo::ios
