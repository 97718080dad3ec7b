/*
 * Runs NativeUserspaceTunnel against a fake phone process reached over a socketpair. Opening does
 * the handshake and yields an endpoint with the phone's address and port, and that endpoint's
 * dialer opens TCP streams carried as IPv6 packets over the link. FramingCheckLink sits between
 * the tunnel and the link and counts whether each send after the handshake holds exactly one IPv6
 * packet. The tests cover echo integrity, parallel streams and tunnels, closing from other
 * threads, the phone vanishing, and handshake failures against a hand-driven peer. The
 * kernel-phone fake's own framing check is also tested.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/ios/cdtunnel.h"
#include "engine/ios/native_rsd_endpoint.h"
#include "engine/ios/userspace_tunnel_native.h"
#include "fakes/tunnel/fake_tunnel_device_process.h"
#include "fakes/tunnel/tls_channel.h"
#include "ios_fixtures.h"
#include "test_support.h"

namespace tarvolo::ios {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeTunnelDeviceOptions;
using testing::FakeTunnelDeviceProcess;

// Reads exactly `size` bytes or fails.
std::string receive_exactly(ByteStream& stream, size_t size) {
  std::string out;
  while (out.size() < size) {
    std::string chunk = stream.receive(size - out.size(), 2s);
    // An empty chunk means 2 s passed with no data; returning the short string lets the caller's
    // comparison fail instead of hanging.
    if (chunk.empty()) break;
    out += chunk;
  }
  return out;
}

// Passes everything on and checks what the tunnel writes: after the
// handshake frame, every send must be exactly one whole IPv6 packet.
class FramingCheckLink final : public PacketLink {
 public:
  // Owns the real link and forwards every call to it.
  explicit FramingCheckLink(std::unique_ptr<PacketLink> inner) : inner_(std::move(inner)) {}
  void send(std::string_view bytes, std::chrono::milliseconds timeout) override {
    // exchange returns the old flag, so the first send (the handshake frame) passes unchecked and
    // every later send is checked.
    if (handshake_done_.exchange(true)) {
      // A whole packet has version 6 in the high nibble of byte 0 and a total size of HEADER_SIZE
      // plus the payload length in bytes 4-5. For example, bytes 4-5 of 0x03 0xE8 require exactly
      // HEADER_SIZE + 1000 bytes.
      const bool one_packet =
          bytes.size() >= Ipv6PacketSplitter::HEADER_SIZE &&
          (static_cast<unsigned char>(bytes[0]) >> 4) == 6 &&
          Ipv6PacketSplitter::HEADER_SIZE + (static_cast<unsigned char>(bytes[4]) << 8 |
                                             static_cast<unsigned char>(bytes[5])) ==
              bytes.size();
      // Counts instead of throwing, so the test reads the totals after the traffic.
      ++(one_packet ? packets : bad_sends);
    }
    inner_->send(bytes, timeout);
  }
  std::string receive(size_t max, std::chrono::milliseconds timeout) override {
    return inner_->receive(max, timeout);
  }
  void close() override { inner_->close(); }

  // Atomic so the test can read these while sends go on in other threads.
  std::atomic<int> packets{0};
  std::atomic<int> bad_sends{0};

 private:
  std::unique_ptr<PacketLink> inner_;
  std::atomic<bool> handshake_done_{false};
};

// A tunnel to a fake phone process over a socketpair.
struct FakePhone {
  // Starts the fake process, builds the tunnel around its link and opens it at once, so a
  // constructed FakePhone always has a live endpoint.
  explicit FakePhone(FakeTunnelDeviceOptions options = {}) {
    std::string error;
    device = FakeTunnelDeviceProcess::start(TARVOLO_FAKE_TUNNEL_DEVICE, options, &error);
    if (!device) throw std::runtime_error(error);
    tunnel = std::make_unique<NativeUserspaceTunnel>(
        "00008110-TEST",
        [this] {
          // The factory runs when the tunnel opens. It wraps the process's link and keeps a raw
          // pointer for the counters, while the tunnel owns the wrapper. It captures this, so the
          // FakePhone must stay where it is while the tunnel lives.
          auto link = std::make_unique<FramingCheckLink>(device->take_link());
          framing = link.get();
          return link;
        },
        3s);
    // open returns a general endpoint; the tests need the native one for its address and dialer.
    endpoint = std::dynamic_pointer_cast<NativeRsdEndpoint>(tunnel->open());
    if (!endpoint) throw std::runtime_error("no native endpoint");
  }
  std::unique_ptr<ByteStream> dial(uint16_t port = 0) {
    const TunnelAddress& address = endpoint->address();
    // A port of 0 means the endpoint's own port.
    return address.dialer->connect(address.host, port ? port : address.port, 2s);
  }
  void expect_echo(ByteStream& stream, const std::string& data) {
    // Sent from another thread: the echo comes back while we are still sending.
    auto sent = std::async(std::launch::async, [&] { stream.send_all(data, 5s); });
    EXPECT_EQ(receive_exactly(stream, data.size()), data);
    // Rethrows any send failure, after the echo has been read.
    sent.get();
  }

  // Declared before tunnel, so the tunnel and endpoint are destroyed first and the fake process
  // outlives them.
  std::unique_ptr<FakeTunnelDeviceProcess> device;
  FramingCheckLink* framing = nullptr;  // owned by the tunnel
  std::unique_ptr<NativeUserspaceTunnel> tunnel;
  std::shared_ptr<NativeRsdEndpoint> endpoint;
};

FakeTunnelDeviceOptions options(std::string prefix) {
  FakeTunnelDeviceOptions out;
  out.prefix = std::move(prefix);
  return out;
}

std::string pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  // Byte i is (i*131 + seed*7 + i/512) mod 256. Seed 1 gives 7 at i=0, 138 at i=1 and 8 at i=512,
  // so blocks 512 apart differ and each seed gives its own data.
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return out;
}

TEST(UserspaceTunnel, HandshakeGivesEndpointAndEchoKeepsPayloadsIntact) {
  FakePhone phone(options("fd00:7a::"));
  const TunnelAddress& address = phone.endpoint->address();
  EXPECT_EQ(address.host, "fd00:7a::1");
  EXPECT_EQ(address.port, 58783);
  EXPECT_EQ(phone.endpoint->udid(), "00008110-TEST");
  EXPECT_TRUE(phone.tunnel->is_open());
  EXPECT_EQ(phone.tunnel->open(), phone.endpoint);  // already up: the same endpoint

  auto stream = phone.dial();
  phone.expect_echo(*stream, "hello");
  // 200 KiB forces many packets, and with the send on another thread, traffic flows both ways at
  // once.
  phone.expect_echo(*stream, pattern(200 * 1024, 1));
  EXPECT_EQ(stream->receive(10, 20ms), "");  // nothing more: a time-out, not an error
  // 200 KiB leave in many packets queued at once, each still a send of its own.
  EXPECT_GT(phone.framing->packets.load(), 150);
  EXPECT_EQ(phone.framing->bad_sends.load(), 0);
}

TEST(UserspaceTunnel, TwoStreamsAtOnceAndExtraPorts) {
  // The fake also echoes on port 50001, which gives a second service to dial.
  FakePhone phone({.extra_ports = {{50001, "echo"}}});
  auto first = phone.dial();
  auto second = phone.dial(50001);
  // Both streams echo at the same time, so packets of the two interleave on one link.
  auto a =
      std::async(std::launch::async, [&] { phone.expect_echo(*first, pattern(64 * 1024, 2)); });
  auto b =
      std::async(std::launch::async, [&] { phone.expect_echo(*second, pattern(64 * 1024, 3)); });
  a.get();
  b.get();
  // Nobody listens here: the phone's stack refuses at once.
  const auto start = Clock::now();
  EXPECT_THROW((void)phone.dial(50002), StreamError);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(UserspaceTunnel, CloseFromAnotherThreadWakesBlockedCalls) {
  FakePhone phone;
  auto stream = phone.dial();
  auto other = phone.dial();
  // The delay lets the main thread block in receive first.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    stream->close();
  });
  auto start = Clock::now();
  EXPECT_THROW((void)stream->receive(10, 5s), StreamError);
  EXPECT_LT(Clock::now() - start, 2s);
  closer.join();
  // A closed stream also fails later sends.
  EXPECT_THROW(stream->send_all("x", 1s), StreamError);
  stream->close();  // twice is fine
  // Closing one stream leaves the others on the same tunnel working.
  phone.expect_echo(*other, "still here");

  // Closing the endpoint takes the tunnel and its streams down.
  std::thread ender([&] {
    std::this_thread::sleep_for(50ms);
    phone.endpoint->close();
  });
  start = Clock::now();
  EXPECT_THROW((void)other->receive(10, 5s), StreamError);
  EXPECT_LT(Clock::now() - start, 2s);
  ender.join();
  // After the endpoint closes, the tunnel reports closed and refuses new streams.
  EXPECT_FALSE(phone.tunnel->is_open());
  EXPECT_THROW((void)phone.dial(), StreamError);
  // Closing a tunnel that is already down must not throw.
  phone.tunnel->close();
}

TEST(UserspaceTunnel, PhoneVanishingMidStreamFailsCallsAndClosesTunnel) {
  FakePhone phone;
  auto stream = phone.dial();
  phone.expect_echo(*stream, "before");
  std::thread killer([&] {
    std::this_thread::sleep_for(50ms);
    // Killing the process ends its side of the link, which the tunnel must notice on its own.
    phone.device->kill();
  });
  const auto start = Clock::now();
  EXPECT_THROW((void)stream->receive(10, 5s), StreamError);
  EXPECT_LT(Clock::now() - start, 2s);
  killer.join();
  // Even a 100 KiB send fails rather than being accepted into the dead tunnel.
  EXPECT_THROW(stream->send_all(std::string(100 * 1024, 'x'), 1s), StreamError);
  EXPECT_FALSE(phone.tunnel->is_open());
  EXPECT_THROW((void)phone.dial(), StreamError);
}

TEST(UserspaceTunnel, TwoTunnelsAtOnceStayApart) {
  // Distinct prefixes give each fake its own address range.
  FakePhone one(options("fd00:7a::"));
  FakePhone two(options("fd00:7b::"));
  EXPECT_EQ(two.endpoint->address().host, "fd00:7b::1");
  auto s1 = one.dial();
  auto s2 = two.dial();
  auto a = std::async(std::launch::async, [&] { one.expect_echo(*s1, pattern(50 * 1024, 4)); });
  auto b = std::async(std::launch::async, [&] { two.expect_echo(*s2, pattern(50 * 1024, 5)); });
  a.get();
  b.get();
  // A host on the other tunnel is not reachable through this one's dialer.
  EXPECT_THROW((void)one.endpoint->address().dialer->connect("fd00:7b::1", 58783, 300ms),
               StreamError);
  // Closing the first tunnel must not disturb the second one's stream.
  one.tunnel->close();
  two.expect_echo(*s2, "second tunnel lives on");
}

// The phone's end answering by hand, for the handshake's failure paths.
struct RawPeer {
  // A connected Unix socketpair: ours is handed to the tunnel and theirs plays the phone.
  // SOCK_CLOEXEC keeps the descriptors out of child processes.
  RawPeer() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    ours = std::make_unique<SocketPacketLink>(fds[0]);
    theirs = std::make_unique<SocketPacketLink>(fds[1]);
  }
  std::unique_ptr<PacketLink> ours, theirs;
};

TEST(UserspaceTunnel, HandshakeFailuresAreCleanErrors) {
  // Each answer is one failure mode; the 200 ms handshake limit bounds the silent case.
  const std::vector<std::string> answers = {
      "",                                   // silence: time-out
      "HTTP/1.1 400 Bad Request\r\n\r\n",   // not a tunnel
      "CDTunnel" + std::string("\0\0", 2),  // zero length
      encode_cdtunnel_frame(R"({"type":"serverHandshakeResponse"})"),
  };
  for (const auto& answer : answers) {
    RawPeer peer;
    NativeUserspaceTunnel tunnel(
        "x", [&] { return std::move(peer.ours); }, 200ms);
    // Written before open, so the answer is already waiting when the handshake reads.
    if (!answer.empty()) peer.theirs->send(answer, 1s);
    const auto start = Clock::now();
    try {
      (void)tunnel.open();
      ADD_FAILURE() << "opened on " << answer;
    } catch (const StreamError& e) {
      // Every failure must name the handshake so its cause is clear.
      EXPECT_NE(std::string(e.what()).find("handshake"), std::string::npos) << e.what();
    }
    EXPECT_LT(Clock::now() - start, 1s);
    // A failed open leaves the tunnel closed.
    EXPECT_FALSE(tunnel.is_open());
  }
  // A link factory that throws, here with a pairing message, makes open fail with StreamError.
  NativeUserspaceTunnel failing("x", []() -> std::unique_ptr<PacketLink> {
    throw StreamError(
        "CoreDeviceProxy start: Invalid HostID (lockdown error -21) (pairing needed)");
  });
  EXPECT_THROW((void)failing.open(), StreamError);
}

TEST(UserspaceTunnel, GarbageAfterHandshakeTakesTunnelDown) {
  RawPeer peer;
  NativeUserspaceTunnel tunnel(
      "x", [&] { return std::move(peer.ours); }, 1s);
  const CdTunnelParameters params{"fd00:7c::2", 1500, "ffff:ffff:ffff:ffff::", "fd00:7c::1", 58783};
  // The answer and an IPv4 header right behind it, in one write.
  peer.theirs->send(encode_cdtunnel_response(params) + std::string("\x45\0\0\x14", 4), 1s);
  // open succeeds because the answer itself is valid; the bad bytes come after it.
  auto endpoint = tunnel.open();
  // The bad packet can be handled after open returns, so the tunnel is polled for up to 2 s in 5
  // ms steps.
  const auto start = Clock::now();
  while (tunnel.is_open() && Clock::now() - start < 2s) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(tunnel.is_open());
  // The link is closed on our side too.
  const auto drain = [&] {
    // Up to ten 200 ms reads: a closed link throws within them, while a live one would only time
    // out and let the lambda return normally.
    for (int i = 0; i < 10; ++i) (void)peer.theirs->receive(1 << 16, 200ms);
  };
  EXPECT_THROW(drain(), StreamError);
}

// The kernel phone's own check of our framing: a TLS record holding two
// packets is reported and ends the link, so a tunnel that joins packets
// cannot pass the kernel-phone tests.
TEST(KernelPhone, RecordHoldingTwoPacketsEndsTheLink) {
  // The kernel-phone fake cannot run everywhere; when it can't, its stated reason skips the test.
  const std::string why =
      FakeTunnelDeviceProcess::kernel_phone_unavailable(TARVOLO_FAKE_KERNEL_PHONE);
  if (!why.empty()) GTEST_SKIP() << why;
  test::TempDir dir;
  // The host's TLS identity; its certificate is written to a file whose path is passed to the
  // phone.
  const testing::TlsIdentity host = testing::make_tls_identity("test host");
  const auto cert_path = dir.path() / "host.pem";
  test::write_text(cert_path, host.certificate_pem);
  FakeTunnelDeviceOptions options;
  options.prefix = "fd00:7c::";
  options.host_cert_path = cert_path.string();
  options.log_path = (dir.path() / "phone.log").string();
  options.extra_ports = {{50101, "dtx"}};
  std::string error;
  auto phone =
      FakeTunnelDeviceProcess::start_kernel_phone(TARVOLO_FAKE_KERNEL_PHONE, options, &error);
  ASSERT_TRUE(phone) << error;
  auto link = phone->take_tls_link(host);
  // The same handshake as the userspace tunnel, here over the TLS link with a 10 s deadline.
  link->send(encode_cdtunnel_request(), 5s);
  std::string rest;
  const CdTunnelParameters params =
      parse_cdtunnel_response(receive_cdtunnel_frame(*link, Clock::now() + 10s, rest));
  EXPECT_EQ(params.server_address, "fd00:7c::1");

  // fd00:7c::2 -> fd00:7c::1, no payload, "no next header": the phone's
  // kernel takes it and drops it.
  std::string packet = test::from_hex("60000000 0000 3b 40");
  packet += test::from_hex("fd00007c000000000000000000000002");
  packet += test::from_hex("fd00007c000000000000000000000001");
  // The first send holds one packet; the next holds two in a single send, which is the case the
  // phone must refuse.
  link->send(packet, 1s);
  link->send(packet + packet, 1s);
  const auto deadline = Clock::now() + 10s;
  bool closed = false;
  // Reads in 200 ms slices until the link throws or 10 s pass; time-outs just loop.
  while (!closed && Clock::now() < deadline) {
    try {
      (void)link->receive(65536, 200ms);
    } catch (const StreamError&) {
      closed = true;
    }
  }
  EXPECT_TRUE(closed) << "the phone kept a link that joined two packets in one record";
  // The phone's log must show its framing complaint, not just any closure.
  EXPECT_NE(test::read_text(options.log_path).find("framing 80 0"), std::string::npos);
}

}  // namespace
}  // namespace tarvolo::ios
