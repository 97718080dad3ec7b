/*
 * Builds and checks the tunnel handshake frames (the magic text, a big-endian u16 body length,
 * then a JSON object) and cuts the raw byte stream that follows into IPv6 packets. The encoders
 * wrap a JSON dump with encode_cdtunnel_frame. A reader calls cdtunnel_frame_size on its buffered
 * bytes and hands the body to parse_cdtunnel_response or parse_cdtunnel_request, whose helpers
 * throw CdTunnelError on any missing, mistyped or out-of-range field. receive_cdtunnel_frame runs
 * that loop over a PacketLink and returns the bytes past the frame, which belong to the packet
 * stream that Ipv6PacketSplitter::feed takes, one partial packet carried between calls.
 */
#include "engine/ios/cdtunnel.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "engine/ios/byte_io.h"
#include "engine/ios/byte_stream.h"
#include "engine/ios/packet_link.h"

namespace tarvolo::ios {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view MAGIC = "CDTunnel";
// The 8 magic bytes plus the 2-byte length make 10, so the body starts at offset 10.
constexpr size_t FRAME_HEADER = MAGIC.size() + 2;
// IPv6 needs at least 1280; a frame length field caps what fits.
constexpr uint64_t MIN_MTU = 1280;
constexpr uint64_t MAX_MTU = 65535;

// inet_pton returns 1 only for well-formed IPv6 text, so host names and IPv4 literals are refused.
bool is_ipv6_literal(const std::string& text) {
  in6_addr addr{};
  return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

Json parse_object(std::string_view json, const char* what) {
  // Parses without exceptions, so malformed text gives a discarded value, which becomes
  // CdTunnelError below; callers see one error type.
  Json doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    throw CdTunnelError(std::string("tunnel handshake: ") + what + " is not a JSON object");
  return doc;
}

// The returned reference points into `object` and is valid only while that document lives.
const Json& member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw CdTunnelError(std::string("tunnel handshake: missing ") + key);
  return *it;
}

std::string address_member(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (!value.is_string() || !is_ipv6_literal(value.get<std::string>()))
    throw CdTunnelError(std::string("tunnel handshake: ") + key + " is not an IPv6 address");
  return value.get<std::string>();
}

// is_number_unsigned is false for negative and fractional numbers, so -1 or 1280.5 fails before
// the inclusive range test.
uint64_t number_member(const Json& object, const char* key, uint64_t low, uint64_t high) {
  const Json& value = member(object, key);
  if (!value.is_number_unsigned() || value.get<uint64_t>() < low || value.get<uint64_t>() > high)
    throw CdTunnelError(std::string("tunnel handshake: ") + key + " out of range");
  return value.get<uint64_t>();
}

void expect_type(const Json& object, const char* type) {
  const Json& value = member(object, "type");
  if (!value.is_string() || value.get<std::string>() != type)
    throw CdTunnelError(std::string("tunnel handshake: expected ") + type);
}

}  // namespace

// Example: a 50-byte body gives the magic, the bytes 0x00 0x32, then the body, 60 bytes in all.
std::string encode_cdtunnel_frame(std::string_view json) {
  if (json.empty() || json.size() > CD_TUNNEL_MAX_BODY)
    throw CdTunnelError("tunnel handshake: body size");
  std::string out(MAGIC);
  bytes::put_be(out, static_cast<uint16_t>(json.size()));
  out.append(json);
  return out;
}

std::string encode_cdtunnel_request(uint32_t mtu) {
  Json request;
  request["type"] = "clientHandshakeRequest";
  request["mtu"] = mtu;
  return encode_cdtunnel_frame(request.dump());
}

std::string encode_cdtunnel_response(const CdTunnelParameters& params) {
  Json response;
  response["clientParameters"] = {
      {"address", params.client_address}, {"mtu", params.mtu}, {"netmask", params.netmask}};
  response["serverAddress"] = params.server_address;
  response["serverRSDPort"] = params.server_rsd_port;
  response["type"] = "serverHandshakeResponse";
  return encode_cdtunnel_frame(response.dump());
}

std::optional<size_t> cdtunnel_frame_size(std::string_view buffered) {
  // Only as many magic bytes as have arrived are compared, so a wrong first byte fails at once;
  // with 3 bytes buffered, the first 3 of the magic are checked.
  const size_t magic_bytes = std::min(buffered.size(), MAGIC.size());
  if (buffered.substr(0, magic_bytes) != MAGIC.substr(0, magic_bytes))
    throw CdTunnelError("tunnel handshake: bad magic");
  if (buffered.size() < FRAME_HEADER) return std::nullopt;
  // The length sits right after the magic, at offset 8.
  const size_t body = bytes::get_be<uint16_t>(buffered.data() + MAGIC.size());
  if (body == 0 || body > CD_TUNNEL_MAX_BODY)
    throw CdTunnelError("tunnel handshake: bad length " + std::to_string(body));
  // The whole frame, e.g. 10 + 200 = 210 for a 200-byte body; later bytes are not looked at.
  return FRAME_HEADER + body;
}

CdTunnelParameters parse_cdtunnel_response(std::string_view json) {
  // The reply's `type` is left unchecked, as other clients leave it: the
  // fields below are what we rely on, and each is checked.
  const Json doc = parse_object(json, "response");
  const Json& client = member(doc, "clientParameters");
  if (!client.is_object())
    throw CdTunnelError("tunnel handshake: clientParameters is not an object");
  CdTunnelParameters params;
  params.client_address = address_member(client, "address");
  params.mtu = static_cast<uint32_t>(number_member(client, "mtu", MIN_MTU, MAX_MTU));
  params.netmask = address_member(client, "netmask");
  params.server_address = address_member(doc, "serverAddress");
  params.server_rsd_port = static_cast<uint16_t>(number_member(doc, "serverRSDPort", 1, 65535));
  return params;
}

// Unlike the response, the request's type must match.
uint32_t parse_cdtunnel_request(std::string_view json) {
  const Json doc = parse_object(json, "request");
  expect_type(doc, "clientHandshakeRequest");
  return static_cast<uint32_t>(number_member(doc, "mtu", MIN_MTU, MAX_MTU));
}

std::string receive_cdtunnel_frame(PacketLink& link, std::chrono::steady_clock::time_point deadline,
                                   std::string& rest) {
  using namespace std::chrono;
  // Leftovers from an earlier call may already hold a whole frame, so the size check runs before
  // any receive.
  std::string buffer = std::move(rest);
  // A moved-from string's contents are unspecified; clearing leaves `rest` empty if this call
  // throws.
  rest.clear();
  for (;;) {
    if (auto size = cdtunnel_frame_size(buffer); size && buffer.size() >= *size) {
      // Bytes after the frame, e.g. the first IPv6 packets, go back to the caller.
      rest = buffer.substr(*size);
      return buffer.substr(FRAME_HEADER, *size - FRAME_HEADER);
    }
    // The remaining time is recomputed each pass so the whole frame shares one deadline;
    // truncation to milliseconds can give 0, which ends the loop.
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds(0)) throw StreamError("tunnel handshake timed out");
    std::string chunk = link.receive(4096, left);
    // An empty chunk adds nothing and the loop returns to the deadline check.
    buffer += chunk;
  }
}

void Ipv6PacketSplitter::feed(std::string_view bytes,
                              const std::function<void(std::string_view)>& on_packet) {
  // Finish the packet left over from the previous chunk first: its header,
  // then its body.
  if (!partial_.empty()) {
    // First complete the 6 bytes needed to read the version and the payload length at offset 4;
    // with fewer, wait for the next feed.
    if (partial_.size() < 6) {
      const size_t take = std::min(6 - partial_.size(), bytes.size());
      partial_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (partial_.size() < 6) return;
    }
    const size_t size = packet_size(partial_.data());
    // Take only what this packet still lacks; the rest of `bytes` is split as new packets below.
    const size_t take = std::min(size - partial_.size(), bytes.size());
    partial_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (partial_.size() < size) return;
    on_packet(partial_);
    // Cleared after the callback, so the view stays valid during on_packet.
    partial_.clear();
  }
  // Whole packets are handed out as views into `bytes` without copying; a tail under 6 bytes or
  // under its packet size stops the loop.
  while (bytes.size() >= 6) {
    const size_t size = packet_size(bytes.data());
    if (bytes.size() < size) break;
    on_packet(bytes.substr(0, size));
    bytes.remove_prefix(size);
  }
  // A tail with a wrong version nibble is refused now, not on the next feed; for a 1 to 5 byte
  // tail only this first byte can be checked.
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) >> 4) != 6)
    throw CdTunnelError("tunnel packet is not IPv6");
  partial_.assign(bytes);
}

size_t Ipv6PacketSplitter::packet_size(const char* p) const {
  if ((static_cast<unsigned char>(p[0]) >> 4) != 6)
    throw CdTunnelError("tunnel packet is not IPv6");
  // Example: payload length 0x0500 at bytes 4 and 5 gives 40 + 1280 = 1320 bytes.
  const size_t size = HEADER_SIZE + bytes::get_be<uint16_t>(p + 4);
  if (size > max_packet_) throw CdTunnelError("tunnel packet too large: " + std::to_string(size));
  return size;
}

}  // namespace tarvolo::ios
