/*
 * Tests DtxConnection and DtxLocationInstrument against a fake iPhone peer over loopback TCP.
 * connect() dials the peer's DTX port with a chosen reply timeout; tests then drive calls and read
 * the peer's call log, which records what reached the phone. The cases separate failures that end
 * one call (device error replies, unreadable replies, time-outs) from those that close the link
 * and fail every waiter at once (garbage input, a vanished peer, close()).
 */
#include "engine/ios/dtx_connection.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/ios/dtx_location_instrument.h"
#include "engine/ios/tcp_stream.h"
#include "fakes/fake_iphone.h"

namespace tarvolo::ios {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeIphonePeer;
using test::FakePeerOptions;
using test::PeerGarbage;

// Tests that expect a fast failure set a long timeout here and bound the elapsed time well below
// it.
std::shared_ptr<DtxConnection> connect(FakeIphonePeer& peer,
                                       std::chrono::milliseconds reply_timeout = 5s) {
  DtxConnectionOptions options;
  options.reply_timeout = reply_timeout;
  return std::make_shared<DtxConnection>(TcpDialer().connect("127.0.0.1", peer.dtx_port(), 1s),
                                         options);
}

TEST(DtxLocationTest, SetAndClearReachThePhoneWithExactValues) {
  FakeIphonePeer peer;
  auto connection = connect(peer);
  DtxLocationInstrument instrument(connection);
  // 0.1 + 0.2 and -179.99999999999997 have no short decimal form, so only an exact encoding
  // reproduces them; 90 and -180 are the ends of the coordinate ranges.
  const std::vector<std::pair<double, double>> points{{25.033964, 121.564468},
                                                      {-33.8688197, 151.2092955},
                                                      {0.1 + 0.2, -179.99999999999997},
                                                      {90.0, -180.0}};
  for (const auto& [lat, lng] : points) instrument.set(lat, lng);
  instrument.clear();
  instrument.close();
  // Closing sends a cancel that the peer logs on its own thread, so the test waits for it before
  // reading the log.
  ASSERT_TRUE(peer.log().wait_for("cancel", 1, 1s));

  const auto calls = peer.log().calls();
  // Capabilities, channel and clear make 3, plus one set per point and the closing cancel.
  ASSERT_EQ(calls.size(), 3 + points.size() + 1);
  EXPECT_EQ(calls[0].name, "capabilities");
  EXPECT_EQ(calls[1].name, "channel");
  EXPECT_EQ(calls[1].code, 1);
  EXPECT_EQ(calls[1].text, LOCATION_SIMULATION_SERVICE);
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(calls[2 + i].name, "set");
    EXPECT_EQ(calls[2 + i].code, 1);
    EXPECT_EQ(calls[2 + i].lat, points[i].first);  // bit-exact
    EXPECT_EQ(calls[2 + i].lng, points[i].second);
  }
  EXPECT_EQ(calls[2 + points.size()].name, "clear");
  EXPECT_EQ(calls.back().name, "cancel");
  EXPECT_EQ(calls.back().code, 1);
  EXPECT_TRUE(connection->device_capabilities_seen());
}

TEST(DtxConnectionTest, AcknowledgesDeviceRequests) {
  FakePeerOptions options;
  // The peer's capabilities message asks for a reply, which the connection must acknowledge on its
  // own.
  options.capabilities_expect_reply = true;
  FakeIphonePeer peer(options);
  auto connection = connect(peer);
  EXPECT_TRUE(peer.log().wait_for("ack", 1, 1s));
}

TEST(DtxConnectionTest, ErrorReplyBecomesAnExceptionAndTheLinkStays) {
  FakePeerOptions options;
  options.set_error = "Location simulation refused by the device";
  FakeIphonePeer peer(options);
  auto connection = connect(peer);
  DtxLocationInstrument instrument(connection);
  try {
    instrument.set(1, 2);
    FAIL() << "error reply ignored";
  } catch (const DtxRemoteError& e) {
    EXPECT_STREQ(e.what(), "Location simulation refused by the device");
  }
  // An error reply fails only its call: the link stays open and the next call works.
  EXPECT_FALSE(connection->closed());
  EXPECT_NO_THROW(instrument.clear());
  // An unknown service is refused the same way.
  EXPECT_THROW((void)connection->open_channel("com.example.nothing"), DtxRemoteError);
}

TEST(DtxConnectionTest, UnreadableReplyFailsOnlyItsCall) {
  FakePeerOptions options;
  options.unreadable_set_reply = true;
  FakeIphonePeer peer(options);
  auto connection = connect(peer, 5s);
  DtxLocationInstrument instrument(connection);
  EXPECT_THROW(instrument.set(25.0, 121.0), DtxError);
  EXPECT_FALSE(connection->closed());
  EXPECT_NO_THROW(instrument.set(25.1, 121.1));
  EXPECT_TRUE(peer.log().wait_for("set", 2, 1s));
}

TEST(DtxConnectionTest, MalformedInputClosesTheLinkWithoutWaiting) {
  // One fresh peer per kind of garbage.
  for (const auto garbage : {PeerGarbage::wrong_magic, PeerGarbage::oversized_length,
                             PeerGarbage::zero_fragment_count, PeerGarbage::truncated}) {
    FakePeerOptions options;
    options.dtx_garbage = garbage;
    FakeIphonePeer peer(options);
    auto connection = connect(peer, 5s);
    // A 5s reply timeout but a 2s bound: the failure must come from the closed link, not from the
    // timer.
    const auto start = Clock::now();
    try {
      DtxLocationInstrument instrument(connection);
      ADD_FAILURE() << "channel opened over garbage " << static_cast<int>(garbage);
    } catch (const DtxTimeout&) {
      ADD_FAILURE() << "waited for the time-out " << static_cast<int>(garbage);
    } catch (const StreamError&) {
    }
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(connection->closed());
    const auto later = Clock::now();
    // A closed link fails new calls within 100ms instead of sending and waiting.
    EXPECT_THROW(connection->call(1, "stopLocationSimulation"), StreamError);
    EXPECT_LT(Clock::now() - later, 100ms);
  }
}

TEST(DtxConnectionTest, PeerVanishingMidWalkFailsTheNextWrite) {
  FakePeerOptions options;
  options.close_after_messages = 4;  // capabilities, channel, two writes
  FakeIphonePeer peer(options);
  auto connection = connect(peer, 5s);
  DtxLocationInstrument instrument(connection);
  instrument.set(25.0, 121.0);
  instrument.set(25.1, 121.1);
  const auto start = Clock::now();
  // The third set would be the fifth message, after the peer has closed.
  EXPECT_THROW(instrument.set(25.2, 121.2), StreamError);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(connection->closed());
  EXPECT_THROW(instrument.set(25.3, 121.3), StreamError);
  EXPECT_NO_THROW(instrument.close());  // best effort on a dead link
}

TEST(DtxConnectionTest, SilentPhoneTimesOut) {
  FakeIphonePeer peer;
  // With the log muted the peer does not answer, so calls can only time out.
  peer.log().mute = true;
  auto connection = connect(peer, 150ms);
  const auto start = Clock::now();
  EXPECT_THROW((void)connection->open_channel(LOCATION_SIMULATION_SERVICE), DtxTimeout);
  EXPECT_LT(Clock::now() - start, 1s);
  // A time-out fails its call without closing the connection.
  EXPECT_FALSE(connection->closed());
}

TEST(DtxConnectionTest, CloseFailsEveryWaiterAtOnce) {
  FakeIphonePeer peer;
  peer.log().mute = true;
  auto connection = connect(peer, 10s);
  std::vector<std::thread> callers;
  // Atomic because the three callers count from their own threads.
  std::atomic<int> failed{0};
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&] {
      try {
        (void)connection->open_channel(LOCATION_SIMULATION_SERVICE);
      } catch (const StreamError&) {
        ++failed;
      }
    });
  // Waits until the peer has logged all three channel requests, so every caller is blocked on its
  // reply before close().
  ASSERT_TRUE(peer.log().wait_for("channel", 3, 1s));
  const auto start = Clock::now();
  connection->close();
  for (auto& caller : callers) caller.join();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(connection->close_reason(), "connection closed");
}

TEST(DtxConnectionTest, ErrorTextOfAnUndecodableReply) {
  DtxMessage reply;
  reply.message_type = DTX_ERROR;
  reply.payload = "not an archive";
  // A reply whose payload is not an archive gets a fixed fallback text.
  EXPECT_EQ(dtx_error_text(reply), "the device answered with an error");
}

}  // namespace
}  // namespace tarvolo::ios
