/*
 * Tests the CDTunnel handshake codec, the socket link it is read over, and the splitter that cuts
 * the tunnel's byte stream into IPv6 packets. A frame is the eight-byte CDTunnel magic, a two-byte
 * big-endian body length and a JSON body; the tests check exact request bytes, validation of each
 * response field, how much of a header is needed before a frame size is known, and reassembly of a
 * frame sent one byte at a time with later bytes kept for the packet stream. The splitter tests
 * feed the same packets in chunks of many sizes and expect identical output.
 */
#include "engine/ios/cdtunnel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/ios/byte_stream.h"
#include "engine/ios/packet_link.h"

namespace tarvolo::ios {
namespace {

using namespace std::chrono_literals;

// Big-endian length as the frame header writes it: 300 becomes byte 0x01 then byte 0x2C.
std::string be16(size_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)}; }

// A minimal IPv6 packet: a 40-byte header with version 6 in the top nibble of the first byte and
// the payload length in bytes 4 and 5, then `payload` fill bytes, so the total is 40 + payload.
std::string packet(uint16_t payload, char fill = 'x') {
  std::string p(40 + payload, fill);
  p[0] = 0x60;
  p[4] = static_cast<char>(payload >> 8);
  p[5] = static_cast<char>(payload & 0xFF);
  return p;
}

TEST(CdTunnelCodec, RequestIsExactBytes) {
  const std::string json = R"({"type":"clientHandshakeRequest","mtu":16000})";
  // The default request carries mtu 16000, with the body length sitting between the magic and the
  // JSON.
  EXPECT_EQ(encode_cdtunnel_request(), "CDTunnel" + be16(json.size()) + json);
  EXPECT_EQ(parse_cdtunnel_request(json), 16000u);
}

TEST(CdTunnelCodec, ResponseRoundTripsAndParsesDeviceJson) {
  const std::string device =
      R"({"clientParameters":{"address":"fd3b:8b1c:b1a4::2","mtu":16000,"netmask":"ffff:ffff:ffff:ffff::"},)"
      R"("serverAddress":"fd3b:8b1c:b1a4::1","serverRSDPort":58783,"type":"serverHandshakeResponse"})";
  const CdTunnelParameters params = parse_cdtunnel_response(device);
  EXPECT_EQ(params.client_address, "fd3b:8b1c:b1a4::2");
  EXPECT_EQ(params.mtu, 16000u);
  EXPECT_EQ(params.netmask, "ffff:ffff:ffff:ffff::");
  EXPECT_EQ(params.server_address, "fd3b:8b1c:b1a4::1");
  EXPECT_EQ(params.server_rsd_port, 58783);

  // Re-encoding must reproduce the phone's JSON byte for byte after the 10-byte header, and the
  // size read from that header must equal the whole frame.
  const std::string frame = encode_cdtunnel_response(params);
  ASSERT_EQ(cdtunnel_frame_size(frame), frame.size());
  EXPECT_EQ(frame.substr(10), device);
}

TEST(CdTunnelCodec, MalformedResponsesAreRejected) {
  const std::string client =
      R"("clientParameters":{"address":"fd00::2","mtu":1500,"netmask":"ffff:ffff:ffff:ffff::"})";
  const std::string rest =
      R"("serverAddress":"fd00::1","serverRSDPort":58783,"type":"serverHandshakeResponse")";
  // Each case breaks one rule: not a JSON object, a missing half, client parameters not an object,
  // an IPv4 or malformed address, an mtu that is text, 0 or above 65535, a missing netmask, a
  // malformed server address, or a port that is 0, above 65535, negative or fractional.
  const std::vector<std::string> cases = {
      "",
      "not json",
      "[1,2]",
      "{" + client + "}",
      "{" + rest + "}",
      R"({"clientParameters":"x",)" + rest + "}",
      R"({"clientParameters":{"address":"10.0.0.2","mtu":1500,"netmask":"ffff::"},)" + rest + "}",
      R"({"clientParameters":{"address":"fd00::zz","mtu":1500,"netmask":"ffff::"},)" + rest + "}",
      R"({"clientParameters":{"address":"fd00::2","mtu":"1500","netmask":"ffff::"},)" + rest + "}",
      R"({"clientParameters":{"address":"fd00::2","mtu":0,"netmask":"ffff::"},)" + rest + "}",
      R"({"clientParameters":{"address":"fd00::2","mtu":70000,"netmask":"ffff::"},)" + rest + "}",
      R"({"clientParameters":{"address":"fd00::2","mtu":1500},)" + rest + "}",
      "{" + client +
          R"(,"serverAddress":"fd00::1x","serverRSDPort":58783,"type":"serverHandshakeResponse"})",
      "{" + client +
          R"(,"serverAddress":"fd00::1","serverRSDPort":0,"type":"serverHandshakeResponse"})",
      "{" + client +
          R"(,"serverAddress":"fd00::1","serverRSDPort":65536,"type":"serverHandshakeResponse"})",
      "{" + client +
          R"(,"serverAddress":"fd00::1","serverRSDPort":-1,"type":"serverHandshakeResponse"})",
      "{" + client +
          R"(,"serverAddress":"fd00::1","serverRSDPort":1.5,"type":"serverHandshakeResponse"})",
  };
  for (const auto& json : cases)
    EXPECT_THROW((void)parse_cdtunnel_response(json), CdTunnelError) << json;
  // The phone's `type` is not ours to judge: what matters is read and checked.
  for (const std::string& json :
       {"{" + client + "," + rest + "}",
        "{" + client +
            R"(,"serverAddress":"fd00::1","serverRSDPort":58783,"type":"clientHandshakeRequest"})",
        "{" + client + R"(,"serverAddress":"fd00::1","serverRSDPort":58783})",
        "{" + client + R"(,"serverAddress":"fd00::1","serverRSDPort":58783,"type":7})"})
    EXPECT_EQ(parse_cdtunnel_response(json).server_rsd_port, 58783) << json;
}

TEST(CdTunnelCodec, FrameHeader) {
  // A header shorter than 10 bytes gives no size yet, and "CDTunnel\0" has only 9. Once the length
  // is readable the size is 10 plus it, so be16(3) gives 13 even before the body arrives.
  EXPECT_EQ(cdtunnel_frame_size(""), std::nullopt);
  EXPECT_EQ(cdtunnel_frame_size("CDT"), std::nullopt);
  EXPECT_EQ(cdtunnel_frame_size(std::string("CDTunnel\0", 9)), std::nullopt);
  EXPECT_EQ(cdtunnel_frame_size("CDTunnel" + be16(3) + "{}"), 13u);
  EXPECT_EQ(cdtunnel_frame_size("CDTunnel" + be16(CD_TUNNEL_MAX_BODY)), 10 + CD_TUNNEL_MAX_BODY);
  // Bytes that already differ from the magic, a zero length, or a length above CD_TUNNEL_MAX_BODY
  // throw instead of waiting for more.
  for (const std::string& bad :
       {std::string("X"), std::string("CDTunnex"), std::string("HTTP/1.1 200"),
        "CDTunnel" + be16(0), "CDTunnel" + be16(CD_TUNNEL_MAX_BODY + 1)})
    EXPECT_THROW((void)cdtunnel_frame_size(bad), CdTunnelError) << bad;
}

// Gives each test a connected pair of stream sockets, each wrapped in a SocketPacketLink, so one
// end reads what the other writes.
class LinkPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = std::make_unique<SocketPacketLink>(fds[0]);
    theirs = std::make_unique<SocketPacketLink>(fds[1]);
  }
  std::unique_ptr<PacketLink> ours, theirs;
};

TEST_F(LinkPair, FrameArrivesInPiecesAndTrailingBytesAreKept) {
  const std::string frame = encode_cdtunnel_request(1500);
  const std::string trailing = packet(4);
  std::thread writer([&] {
    // One byte per send forces receive_cdtunnel_frame to assemble the header and body over many
    // reads.
    for (char c : frame) theirs->send(std::string_view(&c, 1), 1s);
    theirs->send(trailing, 1s);
  });
  std::string rest;
  const std::string body =
      receive_cdtunnel_frame(*ours, std::chrono::steady_clock::now() + 2s, rest);
  writer.join();
  EXPECT_EQ(parse_cdtunnel_request(body), 1500u);
  // Whatever came after the frame is the start of the packet stream.
  while (rest.size() < trailing.size()) rest += ours->receive(100, 1s);
  EXPECT_EQ(rest, trailing);
}

TEST_F(LinkPair, SilentOrClosedPeerEndsTheWait) {
  std::string rest;
  const auto start = std::chrono::steady_clock::now();
  // With no data, the 100 ms deadline ends the wait with StreamError well under a second.
  EXPECT_THROW((void)receive_cdtunnel_frame(*ours, start + 100ms, rest), StreamError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  theirs->send("CDTunnel", 1s);
  // A partial magic followed by close must fail too, rather than wait for the rest.
  theirs->close();
  EXPECT_THROW((void)receive_cdtunnel_frame(*ours, std::chrono::steady_clock::now() + 2s, rest),
               StreamError);
}

TEST_F(LinkPair, CloseWakesBlockedReceive) {
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    ours->close();
  });
  const auto start = std::chrono::steady_clock::now();
  // Closing from another thread must wake this receive long before its 5 s timeout.
  EXPECT_THROW((void)ours->receive(10, 5s), StreamError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  closer.join();
  EXPECT_THROW(ours->send("x", 1s), StreamError);
}

TEST(Ipv6PacketSplitter, SameEveryWayTheStreamIsCut) {
  const std::vector<std::string> packets = {packet(0), packet(1, 'a'), packet(1300, 'b'),
                                            packet(7, 'c')};
  std::string stream;
  for (const auto& p : packets) stream += p;
  // Steps of 39 and 41 cut just before and just after the 40-byte header; 1 and the whole stream
  // length are the extremes.
  for (size_t step : {size_t{1}, size_t{5}, size_t{39}, size_t{41}, size_t{1000}, stream.size()}) {
    Ipv6PacketSplitter splitter(2000);
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += step)
      splitter.feed(std::string_view(stream).substr(at, step),
                    [&](std::string_view p) { got.emplace_back(p); });
    EXPECT_EQ(got, packets) << "step " << step;
    // Nothing is left over once the last packet is complete.
    EXPECT_EQ(splitter.buffered(), 0u);
  }
}

TEST(Ipv6PacketSplitter, PartialPacketIsHeldUntilComplete) {
  Ipv6PacketSplitter splitter;
  int count = 0;
  const std::string p = packet(100);
  splitter.feed(std::string_view(p).substr(0, 3), [&](std::string_view) { ++count; });
  splitter.feed(std::string_view(p).substr(3, 50), [&](std::string_view) { ++count; });
  EXPECT_EQ(count, 0);
  // 53 of the packet's 140 bytes are held and nothing is emitted until the rest arrives.
  EXPECT_EQ(splitter.buffered(), 53u);
  splitter.feed(std::string_view(p).substr(53), [&](std::string_view) { ++count; });
  EXPECT_EQ(count, 1);
}

TEST(Ipv6PacketSplitter, BadPacketsAreErrors) {
  std::string v4 = packet(10);
  v4[0] = 0x45;
  // A first byte without version 6 is refused as soon as it arrives. The size limit counts the
  // header: packet(1961) announces 2001 bytes against a 2000 limit and is refused from its first 6
  // bytes, while packet(1960) at exactly 2000 fits.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {v4, 2000},                                   // IPv4 where only IPv6 may come
      {packet(10) + v4, 2000},                      // after a good one
      {packet(10) + std::string(1, '\x45'), 2000},  // first byte of the next is enough
      {packet(1961).substr(0, 6), 2000},            // announces more than allowed
      {packet(0xFFFF).substr(0, 6), 1440},
  };
  for (const auto& [bytes, max] : cases) {
    Ipv6PacketSplitter splitter(max);
    EXPECT_THROW(splitter.feed(bytes, [](std::string_view) {}), CdTunnelError);
  }
  Ipv6PacketSplitter fits(2000);
  EXPECT_NO_THROW(fits.feed(packet(1960), [](std::string_view) {}));
}

}  // namespace
}  // namespace tarvolo::ios
