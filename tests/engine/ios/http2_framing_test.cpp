/*
 * Tests the HTTP/2 framing helpers and the stream layer that carries XPC messages over HTTP/2.
 * Byte strings built with the encoders or hex pass through Http2FrameDecoder, which is fed in
 * small slices so frame headers and bodies arrive split. RemoteXpcStreams is opened first, which
 * writes the preface, settings and the first frames and fixes the starting windows. Its receive()
 * then reassembles messages per stream, applies the device's settings and window updates, and
 * queues replies such as SETTINGS and PING acks, which take_outgoing() drains. Malformed frames
 * and window overruns surface as exceptions.
 */
#include "engine/ios/http2_framing.h"

#include <gtest/gtest.h>

#include "engine/ios/remote_xpc_streams.h"
#include "ios_fixtures.h"

namespace tarvolo::ios {
namespace {

using test::from_hex;
using namespace std::string_literals;

// Feeds the bytes in 5-byte slices by default, so even a 9-byte frame header arrives in two feeds,
// and drains every complete frame after each feed; the 1 MiB limit admits frames larger than the
// decoder's default.
std::vector<Http2Frame> frames_of(std::string_view bytes, size_t chunk = 5) {
  Http2FrameDecoder decoder(1u << 20);
  std::vector<Http2Frame> out;
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    decoder.feed(bytes.substr(at, chunk));
    while (auto frame = decoder.next()) out.push_back(std::move(*frame));
  }
  // Every byte must belong to a whole frame; a trailing partial frame fails here.
  EXPECT_EQ(decoder.pending_bytes(), 0u);
  return out;
}

// Shorthand for encoding a frame of any type, including types the helpers have no encoder for.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  return encode_http2_frame({type, flags, stream, payload});
}

// A SETTINGS frame with one entry on stream 0, used as the device's greeting in the reassembly
// test.
const std::string DEVICE_SETTINGS = from_hex("000006 04 00 00000000 0004 00010000");

TEST(RemoteXpcStreams, OpeningIsTheExactFrameSequence) {
  TARVOLO_IOS_FIXTURE(empty_dict, "xpc/xpc_empty_dict.bin");
  const std::string expected =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
      from_hex("00000c 04 00 00000000 0003 00000064 0004 00100000") +  // SETTINGS
      from_hex("000004 08 00 00000000 000f0001") +                     // WINDOW_UPDATE 983041
      from_hex("000000 01 04 00000001") +                              // HEADERS 1
      from_hex("00002c 00 00 00000001") + empty_dict +                 // DATA 1
      from_hex("000000 01 04 00000003") +                              // HEADERS 3
      from_hex("000018 00 00 00000001 920bb029 01020000 0000000000000000 0000000000000000") +
      from_hex("000018 00 00 00000003 920bb029 01004000 0000000000000000 0000000000000000");
  RemoteXpcStreams streams;
  // open() returns the whole opening as one string, so its order and every byte are checked at
  // once.
  EXPECT_EQ(streams.open(), expected);
  // The three DATA frames used the device's default windows.
  EXPECT_EQ(streams.send_window(0), 65535 - 44 - 24 - 24);
  EXPECT_EQ(streams.send_window(1), 65535 - 44 - 24);
  EXPECT_EQ(streams.send_window(3), 65535 - 24);
}

TEST(Http2Framing, FramesRoundTripThroughTheDecoder) {
  const std::string bytes = encode_http2_settings({{3, 100}, {4, 1048576}}) +
                            encode_http2_settings_ack() + encode_http2_window_update(3, 77) +
                            encode_http2_empty_headers(1) + encode_http2_data(1, "hello") +
                            frame(0x42, 0xff, 9, "unknown type");
  // Six frames of different types, including one of unknown type 0x42 that the decoder must pass
  // through unchanged.
  const auto frames = frames_of(bytes);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(decode_http2_settings(frames[0]), (Http2Settings{{3, 100}, {4, 1048576}}));
  // A SETTINGS ack has an empty payload and decodes to no entries.
  EXPECT_TRUE(decode_http2_settings(frames[1]).empty());
  EXPECT_EQ(frames[2].stream_id, 3u);
  EXPECT_EQ(decode_http2_window_update(frames[2]), 77u);
  EXPECT_EQ(frames[3], (Http2Frame{1, HTTP2_FLAG_END_HEADERS, 1, ""}));
  EXPECT_EQ(http2_data_of(frames[4]), "hello");
  EXPECT_EQ(frames[5].type, 0x42);
}

TEST(Http2Framing, PaddingAndMalformedFrames) {
  // A pad-length byte of 3, then "abc", then three pad bytes; only the three data bytes remain.
  const Http2Frame padded{0, HTTP2_FLAG_PADDED, 1, from_hex("03 616263 000000")};
  EXPECT_EQ(http2_data_of(padded), "abc");
  // A pad length of 4 exceeds the 3 bytes that follow it.
  EXPECT_THROW((void)http2_data_of({0, HTTP2_FLAG_PADDED, 1, from_hex("04 616263")}), Http2Error);
  // A padded frame with no room for its pad-length byte.
  EXPECT_THROW((void)http2_data_of({0, HTTP2_FLAG_PADDED, 1, ""}), Http2Error);
  // A 5-byte SETTINGS payload is not a whole number of 6-byte entries.
  EXPECT_THROW((void)decode_http2_settings({4, 0, 0, "12345"}), Http2Error);
  // SETTINGS on stream 1 instead of stream 0.
  EXPECT_THROW((void)decode_http2_settings({4, 0, 1, ""}), Http2Error);
  // An ACK must carry no entries.
  EXPECT_THROW((void)decode_http2_settings({4, HTTP2_FLAG_ACK, 0, "123456"}), Http2Error);
  // A WINDOW_UPDATE payload must be 4 bytes.
  EXPECT_THROW((void)decode_http2_window_update({8, 0, 0, "123"}), Http2Error);
  // Encoders refuse a zero increment and DATA on stream 0, as the decoders do.
  EXPECT_THROW((void)encode_http2_window_update(0, 0), Http2Error);
  EXPECT_THROW((void)encode_http2_data(0, "x"), Http2Error);

  Http2FrameDecoder decoder;  // 16384 by default
  // The header announces a body one byte over the 16384 limit, so next() fails on the header
  // alone.
  decoder.feed(from_hex("004001 00 00 00000001"));
  EXPECT_THROW((void)decoder.next(), Http2Error);
  // After one failure the decoder keeps throwing instead of resuming mid-stream.
  EXPECT_THROW((void)decoder.next(), Http2Error) << "stays failed";
  Http2FrameDecoder at_limit;
  at_limit.feed(from_hex("004000 00 00 00000001"));
  // A length exactly at the limit is accepted, and next() returns empty until the body arrives.
  EXPECT_FALSE(at_limit.next()) << "waits for the body of a frame at the limit";
}

TEST(RemoteXpcStreams, ReassemblesMessagesPerStream) {
  TARVOLO_IOS_FIXTURE(request, "xpc/xpc_dict.bin");
  // A message with no body, small enough to fit in a single frame.
  const std::string bare = encode_xpc_message({XPC_FLAG_ALWAYS_SET, 5, std::nullopt});
  // The big message in three DATA frames on stream 1, with stream 3 traffic
  // in between and a padded frame.
  const std::string bytes =
      DEVICE_SETTINGS + encode_http2_data(1, request.substr(0, 10)) + encode_http2_data(3, bare) +
      encode_http2_frame({0, HTTP2_FLAG_PADDED, 1, "\x02" + request.substr(10, 500) + "\0\0"s}) +
      encode_http2_empty_headers(5) + encode_http2_data(1, request.substr(510) + bare);
  // Opened first so the windows match those announced in the opening.
  RemoteXpcStreams streams;
  (void)streams.open();
  // 7-byte slices split frame headers, the padded frame and the XPC headers across receive()
  // calls.
  for (size_t at = 0; at < bytes.size(); at += 7) streams.receive(bytes.substr(at, 7));

  // Messages come out in the order they complete: stream 3's message ends in its single frame,
  // while stream 1's request only completes in the last DATA frame.
  const auto first = streams.next_message();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->stream_id, 3u);
  EXPECT_EQ(first->message.message_id, 5u);
  const auto second = streams.next_message();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->stream_id, 1u);
  EXPECT_EQ(second->message, decode_xpc_message(request));
  // The last DATA frame on stream 1 ends the request and holds the whole bare message too, so one
  // frame yields two messages; the empty HEADERS on stream 5 yields none.
  const auto third = streams.next_message();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->stream_id, 1u);
  EXPECT_FALSE(streams.next_message());

  EXPECT_TRUE(streams.settings_received());
  // The device's SETTINGS is acknowledged; this little data queues no WINDOW_UPDATE.
  EXPECT_EQ(streams.take_outgoing(), encode_http2_settings_ack());
  EXPECT_EQ(streams.take_outgoing(), "");
}

TEST(RemoteXpcStreams, GivesTheReceiveWindowBackAtHalf) {
  RemoteXpcStreams streams;
  (void)streams.open();
  // 32 frames of 16384 bytes = 524288, half of the announced window; the
  // bytes hold one large XPC data message.
  XpcMessage big{XPC_FLAG_ALWAYS_SET, 1,
                 XpcValue(XpcDictionary{{"d", XpcData{std::string(600000, 'x')}}})};
  // The opening announced 65535 + 983041 = 1048576 bytes of receive window, so half is 524288,
  // reached after 32 full frames; the message needs more frames than that.
  const std::string message = encode_xpc_message(big);
  std::string bytes;
  for (size_t at = 0; at < message.size(); at += 16384)
    bytes += encode_http2_data(1, message.substr(at, 16384));
  streams.receive(bytes);
  ASSERT_TRUE(streams.next_message());
  // One update for the connection and one for stream 1, each giving back exactly 524288; the bytes
  // after the half mark stay unreported.
  const auto updates = frames_of(streams.take_outgoing());
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].stream_id, 0u);
  EXPECT_EQ(updates[1].stream_id, 1u);
  EXPECT_EQ(decode_http2_window_update(updates[0]), 524288u);
  EXPECT_EQ(decode_http2_window_update(updates[1]), 524288u);
}

TEST(RemoteXpcStreams, RefusesAnOverrunWindow) {
  RemoteXpcStreams streams;  // not opened: the connection window is 65535
  // Over 100000 bytes in 16384-byte frames: four frames already total 65536, one byte over the
  // unopened connection window.
  const std::string message =
      encode_xpc_message({XPC_FLAG_ALWAYS_SET, 0, XpcValue(XpcData{std::string(100000, 'x')})});
  std::string bytes;
  for (size_t at = 0; at < message.size(); at += 16384)
    bytes += encode_http2_data(1, message.substr(at, 16384));
  EXPECT_THROW(streams.receive(bytes), Http2Error);
}

TEST(RemoteXpcStreams, AppliesDeviceSettingsAndAnswersPings) {
  RemoteXpcStreams streams;
  (void)streams.open();
  // Stream 1's send window after the opening, before the device's settings change it.
  const int64_t before = streams.send_window(1);
  streams.receive(from_hex("00000c 04 00 00000000 0004 00100000 0005 00008000") +
                  encode_http2_window_update(0, 1000000) +
                  from_hex("000008 06 00 00000000 0102030405060708"));
  // A new INITIAL_WINDOW_SIZE shifts an open stream's window by the difference from the old value,
  // here 1048576 - 65535.
  EXPECT_EQ(streams.send_window(1), before + 1048576 - 65535);
  // The SETTINGS ack, then the PING echoed with the ACK flag and the same 8 bytes.
  EXPECT_EQ(streams.take_outgoing(),
            encode_http2_settings_ack() + from_hex("000008 06 01 00000000 0102030405060708"));

  // With MAX_FRAME_SIZE 32768 a 40000-byte message goes out in two frames.
  const XpcMessage message{XPC_FLAG_ALWAYS_SET, 2, XpcValue(XpcData{std::string(40000, 'y')})};
  // The message is cut at the device's MAX_FRAME_SIZE of 32768 rather than the decoder default of
  // 16384.
  const auto frames = frames_of(streams.send(1, message));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload.size(), 32768u);
  EXPECT_EQ(frames[0].payload + frames[1].payload, encode_xpc_message(message));

  // A message beyond the room the device gives is refused, not sent.
  const XpcMessage huge{XPC_FLAG_ALWAYS_SET, 3, XpcValue(XpcData{std::string(3000000, 'z')})};
  // 3000000 bytes exceed the remaining send window, so send() throws and no frame goes out.
  EXPECT_THROW((void)streams.send(1, huge), Http2Error);

  // A type-7 frame on stream 0, which is GOAWAY in HTTP/2, marks the connection closed by the
  // peer.
  streams.receive(frame(7, 0, 0, from_hex("00000000 00000000")));
  EXPECT_TRUE(streams.closed_by_peer());
}

TEST(RemoteXpcStreams, MalformedInputFailsCleanly) {
  // Each case feeds one stream of bytes to a fresh, unopened instance, and each must throw.
  const std::pair<const char*, std::string> cases[] = {
      {"DATA on stream 0", encode_http2_frame({0, 0, 0, "x"})},
      {"bad PING", encode_http2_frame({6, 0, 0, "1234"})},
      {"zero WINDOW_UPDATE", from_hex("000004 08 00 00000001 00000000")},
      {"window overflow", encode_http2_window_update(0, 0x7fffffff)},
      {"bad MAX_FRAME_SIZE", from_hex("000006 04 00 00000000 0005 00000010")},
      {"bad INITIAL_WINDOW_SIZE", from_hex("000006 04 00 00000000 0004 80000000")},
      {"bad XPC magic", encode_http2_data(1, std::string(24, 'x'))},
      {"too many streams",
       [] {
         std::string out;
         // Odd stream ids 1 to 39, twenty streams, each opened by an empty DATA frame.
         for (uint32_t id = 1; id < 40; id += 2) out += encode_http2_data(id, "");
         return out;
       }()},
  };
  for (const auto& [what, bytes] : cases) {
    RemoteXpcStreams streams;
    EXPECT_ANY_THROW(streams.receive(bytes)) << what;
  }
}

}  // namespace
}  // namespace tarvolo::ios
