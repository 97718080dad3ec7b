/*
 * Runs RemoteXPC service discovery over a ByteStream and turns the device's answer into an
 * RsdHandshake. rsd_handshake drives a one-shot HandshakeRun, which writes the opening frames from
 * RemoteXpcStreams and reads until the device's SETTINGS arrive. It then sends the client
 * handshake dictionary on the root stream and keeps reading until a non-empty message arrives,
 * whose body goes to parse_rsd_handshake. Every read and write is bounded by one deadline fixed at
 * construction, and the total bytes read are bounded by max_received. On any exception the stream
 * is closed before the error propagates.
 */
#include "engine/ios/remote_xpc_connection.h"

#include <algorithm>

#include "common/secure_random.h"
#include "engine/ios/remote_xpc_streams.h"

namespace tarvolo::ios {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t MESSAGING_PROTOCOL_VERSION = 7;
constexpr uint64_t REMOTE_XPC_VERSION_FLAGS = 0x0100000000000006;
// The opening used message id 0 on stream 1.
constexpr uint64_t HANDSHAKE_MESSAGE_ID = 1;

// Returns "" when the dictionary is null, the key is missing or the value is not a string, so
// absent and wrongly typed fields look the same to callers.
std::string string_at(const XpcValue* dict, std::string_view key) {
  const XpcValue* value = dict ? dict->find(key) : nullptr;
  const std::string* text = value ? value->get_if<std::string>() : nullptr;
  return text ? *text : std::string();
}

// Strict decimal 1..65535: no sign, no spaces, no trailing text.
bool parse_port(const std::string& text, uint16_t& port) {
  // The five-character cap keeps value below 100000, so it cannot overflow before the range check.
  // "8080" gives 8080, "080" gives 80, and "0" and "65536" are rejected.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Returns true for a missing body, for a body that is not a dictionary (get_if yields null), and
// for a dictionary with no keys.
bool is_empty_dictionary(const XpcMessage& message) {
  if (!message.body) return true;
  const auto* dict = message.body->get_if<XpcDictionary>();
  return !dict || dict->empty();
}

// Clamped at zero so a passed deadline reads as 0 rather than a negative duration; pump treats 0
// as a timeout.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Holds references to the stream and the options, so it must not outlive either; rsd_handshake
// only uses it as a temporary.
class HandshakeRun {
 public:
  HandshakeRun(ByteStream& stream, const RsdHandshakeOptions& options)
      : stream_(stream), options_(options), deadline_(Clock::now() + options.timeout) {}

  RsdHandshake run() {
    send(streams_.open());
    // The device speaks only after its SETTINGS; window updates before them
    // are applied by the streams as they come.
    while (!streams_.settings_received()) pump();
    send(streams_.send(REMOTE_XPC_ROOT_STREAM, rsd_client_handshake_message()));
    for (;;) {
      // Messages from any stream are accepted, and empty ones are skipped until one with content
      // arrives.
      while (auto message = streams_.next_message()) {
        if (is_empty_dictionary(message->message)) continue;
        return parse_rsd_handshake(*message->message.body);
      }
      pump();
    }
  }

 private:
  // Empty output is not written, since take_outgoing often has nothing. Each write gets the
  // smaller of send_timeout and what is left of the whole exchange, so a slow send cannot run past
  // the handshake deadline.
  void send(const std::string& bytes) {
    if (!bytes.empty())
      stream_.send_all(bytes, std::min(options_.send_timeout, left_until(deadline_)));
  }

  // Reads once, then answers whatever the device is owed.
  void pump() {
    // Checking GOAWAY before reading ends the run as soon as the last batch held one, instead of
    // blocking until the deadline.
    if (streams_.closed_by_peer()) throw RsdError("device ended the service-discovery connection");
    const auto left = left_until(deadline_);
    if (left.count() == 0) throw StreamError("service-discovery handshake timed out");
    const std::string bytes = stream_.receive(16384, left);
    if (bytes.empty()) throw StreamError("service-discovery handshake timed out");
    received_ += bytes.size();
    // Counted before parsing, so a device that keeps sending without ever completing an answer is
    // cut off at max_received (8 MiB by default), not only at the deadline.
    if (received_ > options_.max_received) throw RsdError("service-discovery answer too large");
    streams_.receive(bytes);
    // Acknowledgements and window updates produced by this batch are sent before the next read, so
    // the device is not left waiting on them while we block in receive.
    send(streams_.take_outgoing());
  }

  ByteStream& stream_;
  const RsdHandshakeOptions& options_;
  const Clock::time_point deadline_;
  RemoteXpcStreams streams_;
  size_t received_ = 0;
};

}  // namespace

XpcMessage rsd_client_handshake_message() {
  XpcUuid uuid;
  const auto random = token_bytes(uuid.bytes.size());
  std::copy(random.begin(), random.end(), uuid.bytes.begin());
  // The mask and OR set the high nibble of byte 6 and the top two bits of byte 8. For example,
  // 0xA7 becomes 0x47 and 0xFF becomes 0xBF.
  uuid.bytes[6] = static_cast<uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
  uuid.bytes[8] = static_cast<uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC variant
  XpcDictionary properties{{"RemoteXPCVersionFlags", XpcValue(REMOTE_XPC_VERSION_FLAGS)},
                           {"SensitivePropertiesVisible", XpcValue(true)}};
  XpcDictionary body{{"MessageType", XpcValue(std::string("Handshake"))},
                     {"MessagingProtocolVersion", XpcValue(MESSAGING_PROTOCOL_VERSION)},
                     {"UUID", XpcValue(uuid)},
                     {"Properties", XpcValue(std::move(properties))},
                     {"Services", XpcValue(XpcDictionary{})}};
  return {XPC_FLAG_ALWAYS_SET | XPC_FLAG_DATA_PRESENT, HANDSHAKE_MESSAGE_ID,
          XpcValue(std::move(body))};
}

// Only a dictionary top level and a Services dictionary are required. Without Properties, the
// strings stay empty and ecid stays unset.
RsdHandshake parse_rsd_handshake(const XpcValue& reply) {
  if (!reply.is<XpcDictionary>()) throw RsdError("service-discovery answer is not a dictionary");
  RsdHandshake out;
  const XpcValue* properties = reply.find("Properties");
  out.udid = string_at(properties, "UniqueDeviceID");
  out.product_type = string_at(properties, "ProductType");
  out.os_version = string_at(properties, "OSVersion");
  // UniqueChipID is accepted as unsigned or signed; a negative signed value leaves ecid unset.
  if (const XpcValue* chip = properties ? properties->find("UniqueChipID") : nullptr) {
    if (const auto* unsigned_id = chip->get_if<uint64_t>()) out.ecid = *unsigned_id;
    if (const auto* signed_id = chip->get_if<int64_t>(); signed_id && *signed_id >= 0)
      out.ecid = static_cast<uint64_t>(*signed_id);
  }
  const XpcValue* services = reply.find("Services");
  const auto* entries = services ? services->get_if<XpcDictionary>() : nullptr;
  if (!entries) throw RsdError("service-discovery answer lists no services");
  for (const auto& [name, service] : *entries) {
    uint16_t port = 0;
    // A Port given as a number rather than a string also yields "" from string_at, so that service
    // is skipped.
    if (name.empty() || !parse_port(string_at(&service, "Port"), port)) continue;
    // try_emplace keeps the first port if a name repeats.
    out.services.try_emplace(name, port);
  }
  return out;
}

RsdHandshake rsd_handshake(ByteStream& stream, const RsdHandshakeOptions& options) {
  try {
    return HandshakeRun(stream, options).run();
  } catch (...) {
    stream.close();
    throw;
  }
}

}  // namespace tarvolo::ios
