/*
 * Tests the RSD handshake against a fake phone on loopback TCP. rsd_handshake reads the peer's
 * opening reply, and parse_rsd_handshake turns it into the device's identity and a map from
 * service name to port. A port is kept only when it is a decimal string in 1..65535, and a reply
 * without the expected dictionary shape throws RsdError. Malformed or silent peers must fail
 * within the time limit and leave the stream closed.
 */
#include "engine/ios/remote_xpc_connection.h"

#include <gtest/gtest.h>

#include "engine/ios/tcp_stream.h"
#include "fakes/fake_iphone.h"

namespace tarvolo::ios {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeIphonePeer;
using test::FakePeerOptions;
using test::PeerGarbage;

// Dials the loopback literal with a one-second connect limit, since the fake listens only locally.
std::unique_ptr<ByteStream> dial(uint16_t port) {
  return TcpDialer().connect("127.0.0.1", port, 1s);
}

TEST(RsdHandshakeTest, FakePhoneListsItsServices) {
  FakeIphonePeer peer;
  auto stream = dial(peer.rsd_port());
  const RsdHandshake handshake = rsd_handshake(*stream);
  EXPECT_EQ(handshake.udid, peer.options().udid);
  EXPECT_EQ(handshake.product_type, "iPhone15,2");
  EXPECT_EQ(handshake.os_version, "17.2");
  // The fake's port 70000 is left out.
  const std::map<std::string, uint16_t> expected{
      {"com.apple.instruments.dtservicehub", peer.dtx_port()},
      {"com.apple.mobile.lockdown.remote.trusted", 49152},
      {"com.apple.mobile.mobile_image_mounter.shim.remote", peer.mounter_port()}};
  // The map is compared whole, so any extra or missing entry fails the test.
  EXPECT_EQ(handshake.services, expected);
  // The fake checks the opening frame by frame and saw our handshake dict.
  EXPECT_TRUE(peer.log().wait_for("handshake", 1, 1s));
  // The fake logged nothing but the handshake, so nothing beyond the opening dictionary was sent.
  EXPECT_EQ(peer.log().names(), std::vector<std::string>{"handshake"});
}

TEST(RsdHandshakeTest, ParsesPortsStrictly) {
  // Only digit strings naming 1..65535 are kept. Signs, spaces, empty text, letters, 0, 65536 and
  // a numeric (non-string) 80 are all dropped.
  const std::vector<std::pair<XpcValue, bool>> ports{
      {XpcValue(std::string("1")), true},    {XpcValue(std::string("65535")), true},
      {XpcValue(std::string("0")), false},   {XpcValue(std::string("65536")), false},
      {XpcValue(std::string("12a")), false}, {XpcValue(std::string("-1")), false},
      {XpcValue(std::string("+5")), false},  {XpcValue(std::string(" 5")), false},
      {XpcValue(std::string("")), false},    {XpcValue(uint64_t{80}), false},
  };
  for (size_t i = 0; i < ports.size(); ++i) {
    const auto& [port, kept] = ports[i];
    // Wraps each port in the smallest reply shape: Services, then svc, then Port.
    const XpcValue reply(XpcDictionary{
        {"Services", XpcValue(XpcDictionary{{"svc", XpcValue(XpcDictionary{{"Port", port}})}})}});
    // A bad port drops just that service rather than failing the whole handshake; the case index
    // names the failing row.
    EXPECT_EQ(parse_rsd_handshake(reply).services.count("svc"), kept ? 1u : 0u) << "case " << i;
  }
  // A dictionary without Services, or a reply that is not a dictionary at all, is an error and not
  // an empty service map.
  EXPECT_THROW((void)parse_rsd_handshake(
                   XpcValue(XpcDictionary{{"MessageType", XpcValue(std::string("x"))}})),
               RsdError);
  EXPECT_THROW((void)parse_rsd_handshake(XpcValue(std::string("x"))), RsdError);
}

TEST(RsdHandshakeTest, MalformedAnswersCloseTheLinkCleanly) {
  // Each kind of garbage comes from a fresh fake, so one failure cannot affect the next.
  for (const auto garbage : {PeerGarbage::wrong_magic, PeerGarbage::oversized_length,
                             PeerGarbage::unknown_xpc_tag, PeerGarbage::truncated}) {
    FakePeerOptions options;
    options.rsd_garbage = garbage;
    FakeIphonePeer peer(options);
    auto stream = dial(peer.rsd_port());
    RsdHandshakeOptions limits;
    limits.timeout = 5s;
    const auto start = Clock::now();
    EXPECT_THROW((void)rsd_handshake(*stream, limits), std::exception) << static_cast<int>(garbage);
    // Failing well under the 5 s limit shows the bad reply is rejected as soon as it is read, not
    // by waiting out the deadline.
    EXPECT_LT(Clock::now() - start, 2s) << static_cast<int>(garbage);
    // After a failed handshake the stream must be closed, so a later receive throws instead of
    // timing out.
    EXPECT_THROW((void)stream->receive(10, 1s), StreamError) << "link left open";
  }
}

TEST(RsdHandshakeTest, SilentPeerHitsTheDeadline) {
  // Accepts the connection but never writes, so only the deadline can end the handshake.
  test::LoopbackListener silent;
  auto stream = dial(silent.port());
  // Held so the link stays up; a closed peer would fail the handshake for another reason.
  auto accepted = silent.accept(1s);
  RsdHandshakeOptions limits;
  limits.timeout = 150ms;
  const auto start = Clock::now();
  try {
    (void)rsd_handshake(*stream, limits);
    FAIL() << "handshake without a peer";
  } catch (const StreamError& e) {
    // The error text must name the time-out so it is not mistaken for a protocol fault.
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos);
  }
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace tarvolo::ios
