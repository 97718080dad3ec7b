/*
 * Frames property-list messages over a ByteStream as a four-byte big-endian length followed by the
 * plist; messages are sent as XML and accepted as XML or binary. Receiving checks the length, the
 * format and, for binary lists, structure limits before libplist parses anything, and then
 * requires a dictionary. rsd_checkin runs the service check-in on top of these send and receive
 * calls.
 */
#include "engine/ios/lockdown_messages.h"

#include <cstdlib>

#include "engine/ios/binary_plist.h"
#include "engine/ios/byte_io.h"

namespace tarvolo::ios {
namespace {

using Clock = std::chrono::steady_clock;
// Depth and node-count limits passed to binary_plist_problem for received binary lists.
constexpr size_t MAX_DEPTH = 32;
constexpr size_t MAX_NODES = 100000;

// Keeps reading until size bytes are in. The remaining time is recomputed before each read, so the
// deadline bounds the whole read, not each piece.
std::string receive_exactly(ByteStream& stream, size_t size, Clock::time_point deadline) {
  std::string out;
  while (out.size() < size) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0))
      throw StreamError("no answer from the phone's service in time");
    out += stream.receive(size - out.size(), left);
  }
  return out;
}

}  // namespace

void send_lockdown_message(ByteStream& stream, plist_t message, std::chrono::milliseconds timeout) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(message, &xml, &length);
  if (!xml) throw StreamError("message could not be written");
  std::string out;
  bytes::put_be<uint32_t>(out, length);
  out.append(xml, length);
  plist_to_xml_free(xml);
  stream.send_all(out, timeout);
}

PlistPtr receive_lockdown_message(ByteStream& stream, Clock::time_point deadline) {
  const std::string header = receive_exactly(stream, 4, deadline);
  const uint32_t length = bytes::get_be<uint32_t>(header.data());
  // A zero length, or one above MAX_LOCKDOWN_MESSAGE, is rejected before any body bytes are read.
  if (length == 0 || length > MAX_LOCKDOWN_MESSAGE)
    throw StreamError("service message of " + std::to_string(length) + " bytes refused");
  const std::string body = receive_exactly(stream, length, deadline);
  // A binary list goes through our own check first: libplist trusts its offsets.
  if (body.starts_with("bplist")) {
    if (auto problem = binary_plist_problem(body, MAX_DEPTH, MAX_NODES))
      throw StreamError("malformed service message: " + *problem);
  } else if (body.find("<plist") == std::string::npos) {
    throw StreamError("service message is not a property list");
  }
  plist_t node = nullptr;
  plist_from_memory(body.data(), static_cast<uint32_t>(body.size()), &node);
  PlistPtr message(node);
  if (!node || plist_get_node_type(node) != PLIST_DICT)
    throw StreamError("service message is not a dictionary");
  return message;
}

void rsd_checkin(ByteStream& stream, Clock::time_point deadline) {
  PlistPtr request(plist_new_dict());
  plist_dict_set_item(request.get(), "Label", plist_new_string("tarvolo"));
  plist_dict_set_item(request.get(), "ProtocolVersion", plist_new_string("2"));
  plist_dict_set_item(request.get(), "Request", plist_new_string("RSDCheckin"));
  send_lockdown_message(
      stream, request.get(),
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  // The service must answer twice, first with Request RSDCheckin and then with StartService; an
  // Error string in either reply ends the check-in.
  for (const char* expected : {"RSDCheckin", "StartService"}) {
    PlistPtr reply = receive_lockdown_message(stream, deadline);
    const std::string error = plist_string(reply.get(), "Error");
    if (!error.empty()) throw StreamError("service check-in refused: " + error);
    if (plist_string(reply.get(), "Request") != expected)
      throw StreamError(std::string("service check-in: expected ") + expected);
  }
}

std::string plist_string(plist_t dict, const char* key) {
  plist_t item = dict ? plist_dict_get_item(dict, key) : nullptr;
  // A null dict, a missing key or a non-string value all give an empty string.
  if (!item || plist_get_node_type(item) != PLIST_STRING) return {};
  // By pointer and length: libplist asserts (ends the program) when asked to
  // copy a string with a NUL inside, which a peer can send.
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(item, &length);
  return text ? std::string(text, length) : std::string();
}

}  // namespace tarvolo::ios
