/*
 * Checks the TCP ByteStream and TcpDialer over loopback. A receive that times out returns an empty
 * string, while a link closed on either side throws StreamError. close may come from another
 * thread, wakes a blocked receive and may be called twice. The dialer takes address literals and
 * localhost and rejects port 0, and format_host_port brackets IPv6 hosts.
 */
#include "engine/ios/tcp_stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_iphone.h"

namespace tarvolo::ios {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Members are built in declaration order, so the listener exists before the constructor dials it
// and accepts the one pending connection.
struct Pair {
  test::LoopbackListener listener;
  std::unique_ptr<ByteStream> client;
  std::unique_ptr<ByteStream> server;
  Pair() {
    client = TcpDialer().connect("127.0.0.1", listener.port(), 1s);
    server = listener.accept(1s);
  }
};

TEST(TcpStreamTest, CarriesBytesAndTimesOutEmpty) {
  Pair link;
  ASSERT_TRUE(link.server);
  link.client->send_all("ping", 1s);
  EXPECT_EQ(link.server->receive(100, 1s), "ping");
  const auto start = Clock::now();
  EXPECT_EQ(link.client->receive(100, 30ms), "");
  // Shows the time-out was waited out rather than returned at once; the 5 ms slack allows for
  // timer rounding.
  EXPECT_GE(Clock::now() - start, 25ms);
}

TEST(TcpStreamTest, CloseFromAnotherThreadWakesReceive) {
  Pair link;
  std::string error;
  const auto start = Clock::now();
  std::thread reader([&] {
    try {
      (void)link.client->receive(100, 10s);
    } catch (const StreamError& e) {
      error = e.what();
    }
  });
  // Gives the reader time to block inside receive before the close.
  std::this_thread::sleep_for(30ms);
  link.client->close();
  reader.join();
  EXPECT_LT(Clock::now() - start, 2s);
  // A local close reports this exact text, which tells it apart from a peer close or a time-out.
  EXPECT_EQ(error, "connection closed");
  EXPECT_THROW(link.client->send_all("x", 1s), StreamError);
  link.client->close();  // twice is fine
}

TEST(TcpStreamTest, PeerCloseFailsReceive) {
  Pair link;
  link.server->close();
  // A closed peer throws, rather than returning the empty string a time-out gives.
  EXPECT_THROW((void)link.client->receive(100, 1s), StreamError);
}

TEST(TcpDialerTest, RefusesWhatItCannotReach) {
  // Takes a port from a listener that is destroyed at once, so nothing listens there.
  uint16_t closed_port;
  {
    test::LoopbackListener gone;
    closed_port = gone.port();
  }
  TcpDialer dialer;
  try {
    (void)dialer.connect("127.0.0.1", closed_port, 1s);
    FAIL() << "connected to a closed port";
  } catch (const StreamError& e) {
    // The system's refusal text reaches the message, so a caller can tell refusal apart from other
    // failures.
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
  }
  // Names are never looked up; only literals are dialled.
  EXPECT_THROW((void)dialer.connect("example.com", 80, 1s), StreamError);
  // Port 0 is rejected as a target.
  EXPECT_THROW((void)dialer.connect("127.0.0.1", 0, 1s), StreamError);
  test::LoopbackListener listener;
  // Other names are refused, but localhost is accepted.
  EXPECT_NO_THROW((void)dialer.connect("localhost", listener.port(), 1s));
}

TEST(TcpDialerTest, FormatsAddresses) {
  EXPECT_EQ(format_host_port("127.0.0.1", 5), "127.0.0.1:5");
  EXPECT_EQ(format_host_port("fd00::1", 58783), "[fd00::1]:58783");
}

}  // namespace
}  // namespace tarvolo::ios
