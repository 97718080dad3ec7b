/*
 * Tests the DTX wire codec and its streaming decoder against captured fixtures and hand-built
 * bytes. decode_all feeds bytes in chunks to DtxStreamDecoder and drains each complete message;
 * tests then compare decoded messages, keyed-archive payloads and aux entries, and re-encode them
 * for byte-for-byte agreement with captures. Hand-built headers from header() show that malformed
 * framing fails the whole stream and leaves the decoder failed, while an unreadable aux fails only
 * its own message and the stream goes on.
 */
#include "engine/ios/dtx_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>

#include "engine/ios/dtx_stream_decoder.h"
#include "ios_fixtures.h"

namespace tarvolo::ios {
namespace {

using test::from_hex;

// Feeds `bytes` in chunks of `chunk` and collects every message.
std::vector<DtxMessage> decode_all(std::string_view bytes, size_t chunk = 4096) {
  DtxStreamDecoder decoder;
  std::vector<DtxMessage> out;
  // Chunks smaller than a header make the decoder resume partial headers and fragments across feed
  // calls.
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    decoder.feed(bytes.substr(at, chunk));
    while (auto message = decoder.next()) out.push_back(std::move(*message));
  }
  // Every fed byte must belong to a returned message; leftover bytes mean the input was cut short
  // or misframed.
  EXPECT_EQ(decoder.buffered_bytes(), 0u);
  return out;
}

// Gives an empty string when the payload archive is not a string, so a comparison fails instead of
// throwing.
std::string selector_of(const DtxMessage& message) {
  const ArchiveValue selector = decode_keyed_archive(message.payload);
  const auto* text = selector.get_if<std::string>();
  return text ? *text : std::string();
}

const std::string TEST_MANAGER_IDENTIFIER =
    "dtxproxy:XCTestManager_IDEInterface:XCTestManager_DaemonConnectionInterface";

TEST(DtxCodec, RequestChannelFixtureIsReproducedByteForByte) {
  TARVOLO_IOS_FIXTURE(bytes, "dtx/requestChannelWithCodeIdentifier.bin");
  const DtxMessage built =
      make_dtx_dispatch(3, 0, "_requestChannelWithCode:identifier:",
                        dtx_arguments({int32_t{1}, dtx_archived(TEST_MANAGER_IDENTIFIER)}), true);
  // Encoding the built message gives the fixture, and decoding the fixture below gives the built
  // message back, so the round trip is checked both ways.
  EXPECT_EQ(encode_dtx_message(built), bytes);

  const auto decoded = decode_all(bytes);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0], built);
  EXPECT_EQ(selector_of(decoded[0]), "_requestChannelWithCode:identifier:");
}

TEST(DtxCodec, FragmentedFixtureIsReassembled) {
  TARVOLO_IOS_FIXTURE(bytes, "dtx/fragmentedmessage.bin");
  // Chunk sizes of 1, 7, 4096 and the whole buffer must all reassemble the same single message.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, bytes.size()}) {
    const auto messages = decode_all(bytes, chunk);
    ASSERT_EQ(messages.size(), 1u) << chunk;
    EXPECT_EQ(messages[0].identifier, 1u);
    EXPECT_EQ(messages[0].conversation_index, 1u);
    EXPECT_EQ(messages[0].channel_code, 1);
    EXPECT_EQ(messages[0].message_type, DTX_OBJECT);
    EXPECT_EQ(messages[0].payload.size(), 79627u);
    // The archive is decoded once, on the whole-buffer pass, since every pass yields the same
    // payload.
    if (chunk == bytes.size()) {
      const ArchiveValue value = decode_keyed_archive(messages[0].payload);
      ASSERT_TRUE(value.is<ArchiveArray>());
      EXPECT_FALSE(value.get_if<ArchiveArray>()->empty());
    }
  }
  // The last fragment's 14171 bytes complete the message, not earlier ones.
  DtxStreamDecoder decoder;
  // All but the last fragment leave no complete message, and 65504 bytes stay buffered.
  decoder.feed(std::string_view(bytes).substr(0, bytes.size() - 14171));
  EXPECT_FALSE(decoder.next());
  EXPECT_EQ(decoder.buffered_bytes(), 65504u);
  decoder.feed(std::string_view(bytes).substr(bytes.size() - 14171));
  EXPECT_TRUE(decoder.next());
}

TEST(DtxCodec, SessionDumpsSplitDecodeAndReencode) {
  // Each capture with the number of messages it holds.
  const std::pair<const char*, size_t> dumps[] = {{"dtx/conn-out2.dump", 8},
                                                  {"dtx/conn-in2.dump", 8},
                                                  {"dtx/conn-out4.dump", 60},
                                                  {"dtx/conn-in4.dump", 61}};
  for (const auto& [name, count] : dumps) {
    TARVOLO_IOS_FIXTURE(bytes, name);
    // 333-byte chunks split headers and fragments at arbitrary places.
    const auto messages = decode_all(bytes, 333);
    ASSERT_EQ(messages.size(), count) << name;
    // Running offset into the capture; each message's re-encoding must match the bytes starting
    // there.
    size_t at = 0;
    for (const auto& message : messages) {
      // Every archive in the session reads back.
      if (!message.payload.empty()) {
        EXPECT_NO_THROW((void)decode_keyed_archive(message.payload)) << name;
      }
      for (const auto& entry : message.aux) {
        if (const auto* buffer = std::get_if<DtxBuffer>(&entry.value)) {
          EXPECT_NO_THROW((void)decode_keyed_archive(buffer->bytes)) << name;
        }
      }
      // Re-encoding gives the captured bytes, aux capacity word included.
      const std::string encoded = encode_dtx_message(message);
      EXPECT_EQ(encoded, bytes.substr(at, encoded.size()))
          << name << " message " << message.identifier;
      at += encoded.size();
    }
    // Re-encoded lengths add up to the capture's size, so no bytes were skipped or invented.
    EXPECT_EQ(at, bytes.size());
  }
}

TEST(DtxCodec, ArchivedReturnValuesOfSamples) {
  TARVOLO_IOS_FIXTURE(null_bytes, "dtx/nsnull.bin");
  TARVOLO_IOS_FIXTURE(string_bytes, "dtx/nsmutablestring.bin");
  TARVOLO_IOS_FIXTURE(capabilities, "dtx/notifyOfPublishedCapabilites");
  const auto null_message = decode_all(null_bytes);
  ASSERT_EQ(null_message.size(), 1u);
  // An NSNull return value decodes to a dictionary holding ArchiveNull under "Value" and
  // "passthrough" as the object type.
  EXPECT_EQ(
      decode_keyed_archive(null_message[0].payload),
      ArchiveValue(ArchiveDictionary{{"Value", ArchiveNull{}}, {"ObjectType", "passthrough"}}));
  const auto string_message = decode_all(string_bytes);
  ASSERT_EQ(string_message.size(), 1u);
  EXPECT_EQ(*decode_keyed_archive(string_message[0].payload).find("Value"),
            ArchiveValue("daniel.paulus"));

  const auto notify = decode_all(capabilities);
  ASSERT_EQ(notify.size(), 1u);
  EXPECT_EQ(selector_of(notify[0]), "_notifyOfPublishedCapabilities:");
  // The capabilities notification asks for no reply, and its single aux entry is the archived
  // capability dictionary.
  EXPECT_FALSE(notify[0].expects_reply);
  ASSERT_EQ(notify[0].aux.size(), 1u);
  const auto* buffer = std::get_if<DtxBuffer>(&notify[0].aux[0].value);
  ASSERT_NE(buffer, nullptr);
  const ArchiveValue caps = decode_keyed_archive(buffer->bytes);
  ASSERT_NE(caps.find("com.apple.private.DTXConnection"), nullptr);
  EXPECT_NE(caps.find("com.apple.private.DTXBlockCompression"), nullptr);
}

TEST(DtxCodec, AckMatchesWhatTheHostSentInTheCapture) {
  TARVOLO_IOS_FIXTURE(in_bytes, "dtx/conn-in4.dump");
  TARVOLO_IOS_FIXTURE(out_bytes, "dtx/conn-out4.dump");
  // Keyed by identifier; the lookup below pairs each device message with the host ack of the same
  // identifier.
  std::map<uint32_t, std::string> host_acks;
  for (const auto& message : decode_all(out_bytes))
    if (message.message_type == DTX_ACK)
      host_acks[message.identifier] = encode_dtx_message(message);
  int compared = 0;
  for (const auto& message : decode_all(in_bytes)) {
    // Only device messages on channel code 1 that expect a reply are compared with the host's
    // acks.
    if (!message.expects_reply || message.channel_code != 1) continue;
    const auto it = host_acks.find(message.identifier);
    if (it == host_acks.end()) continue;
    const std::string ack = encode_dtx_message(make_dtx_ack(message));
    EXPECT_EQ(ack.size(), 48u);
    EXPECT_EQ(ack, it->second) << message.identifier;
    ++compared;
  }
  // More than 40 pairs, so the loop cannot pass by comparing nothing.
  EXPECT_GT(compared, 40);

  // A hand-built device dispatch with a negative channel code, checked against fixed bytes so the
  // ack layout is pinned without a capture.
  const DtxMessage from_device{7, 0, -3, true, DTX_DISPATCH, {}, "x", {}};
  EXPECT_EQ(encode_dtx_message(make_dtx_ack(from_device)),
            from_hex("795b3d1f 20000000 0000 0100 10000000 07000000 01000000 fdffffff 00000000"
                     "00000000 00000000 00000000 00000000"));
}

TEST(DtxCodec, AuxPrimitivesRoundTrip) {
  // One entry of each primitive kind, including the int64 minimum and a buffer with an embedded
  // NUL that must survive as counted bytes.
  const DtxAux aux{
      {DtxNull{}, int32_t{-5}},
      {DtxNull{}, int64_t{std::numeric_limits<int64_t>::min()}},
      {DtxNull{}, 25.0339},
      {std::string("key"), std::string("value")},
      {DtxNull{}, DtxBuffer{std::string("\0\1", 2)}},
      {DtxNull{}, DtxNull{}},
  };
  const std::string blob = encode_dtx_aux(aux);
  EXPECT_EQ(blob.substr(0, 8), from_hex("f0010000 00000000"));  // small: 512 - 16
  uint64_t declared = 0;
  // The second 8-byte word, read in host order, is the length of the aux body.
  std::memcpy(&declared, blob.data() + 8, 8);
  // The body is everything after the 16-byte aux header.
  EXPECT_EQ(declared, blob.size() - 16);
  EXPECT_EQ(decode_dtx_aux(blob), aux);
  // An empty aux encodes to nothing at all, not to a bare header.
  EXPECT_EQ(encode_dtx_aux({}), "");

  const DtxMessage set =
      make_dtx_dispatch(9, 2, "simulateLocationWithLatitude:longitude:",
                        dtx_arguments({dtx_archived(25.033964), dtx_archived(121.564468)}), true);
  const auto decoded = decode_all(encode_dtx_message(set));
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0], set);
  // Aux entry 1 holds the second argument, the longitude.
  EXPECT_EQ(decode_keyed_archive(std::get<DtxBuffer>(decoded[0].aux[1].value).bytes),
            ArchiveValue(121.564468));
}

// Builds a 32-byte message header: the magic and header-size words, then fragment index and count
// as 16-bit values, message size and identifier as 32-bit values in host byte order, and 12 zero
// bytes.
std::string header(uint16_t index, uint16_t count, uint32_t size, uint32_t id = 1) {
  std::string out = from_hex("795b3d1f 20000000");
  out.append(reinterpret_cast<const char*>(&index), 2);
  out.append(reinterpret_cast<const char*>(&count), 2);
  out.append(reinterpret_cast<const char*>(&size), 4);
  out.append(reinterpret_cast<const char*>(&id), 4);
  return out + from_hex("00000000 00000000 00000000");
}

TEST(DtxCodec, AuxTypeFlagsAreMaskedAndDictionariesNest) {
  const DtxAux nested{
      {std::string("outer"),
       DtxDictionary{{{std::string("inner"), int64_t{7}},
                      {std::string("deeper"), DtxDictionary{{{DtxNull{}, 1.5}}}}}}},
      {DtxNull{}, int32_t{3}},
  };
  // Dictionaries two levels deep round-trip unchanged.
  EXPECT_EQ(decode_dtx_aux(encode_dtx_aux(nested)), nested);

  // Flag bits above the low byte, as the aux header itself carries them
  // (0x1F0): an int32 tagged 0x103 and a dictionary tagged 0x2F0.
  const std::string body = from_hex(
      "0a000000 03010000 05000000"
      "0a000000 f0020000 00000000 10000000 00000000 0a000000 06000000 2a000000 00000000");
  std::string blob = from_hex("f0010000 00000000");
  const uint64_t size = body.size();
  blob.append(reinterpret_cast<const char*>(&size), 8);
  const DtxAux expected{{DtxNull{}, int32_t{5}},
                        {DtxNull{}, DtxDictionary{{{DtxNull{}, int64_t{42}}}}}};
  EXPECT_EQ(decode_dtx_aux(blob + body), expected);

  // Dictionaries nested without end are refused, not recursed into.
  std::string deep = from_hex("0a000000 0a000000");
  // Each pass wraps everything built so far in a dictionary entry whose declared length covers it,
  // giving 20 levels.
  for (int i = 0; i < 20; ++i) {
    const uint64_t inner = deep.size();
    std::string wrapped = from_hex("0a000000 f0000000 00000000");
    wrapped.append(reinterpret_cast<const char*>(&inner), 8);
    deep = wrapped + deep;
  }
  std::string deep_blob = from_hex("f0010000 00000000");
  const uint64_t deep_size = deep.size();
  deep_blob.append(reinterpret_cast<const char*>(&deep_size), 8);
  // The nesting limit lies below these 20 levels.
  EXPECT_THROW((void)decode_dtx_aux(deep_blob + deep), DtxError);
}

TEST(DtxStreamDecoder, UnreadableAuxFailsOnlyItsMessage) {
  // Each message's framing is intact and its size fields agree, and only the aux blob inside is
  // wrong, so the decoder can step past the message.
  const std::pair<const char*, std::string> cases[] = {
      {"aux length mismatch",
       header(0, 1, 40) +
           from_hex("02000000 18000000 18000000 00000000 f0010000 00000000 09000000 00000000"
                    "0a000000 0a000000")},
      {"unknown aux type",
       header(0, 1, 40) +
           from_hex("02000000 18000000 18000000 00000000 f0010000 00000000 08000000 00000000"
                    "0a000000 f0000000")},
      {"aux string beyond its blob",
       header(0, 1, 44) +
           from_hex("02000000 1c000000 1c000000 00000000 f0010000 00000000 0c000000 00000000"
                    "0a000000 01000000 ffffff7f")},
      {"dictionary beyond its blob",
       header(0, 1, 52) +
           from_hex("02000000 24000000 24000000 00000000 f0010000 00000000 14000000 00000000"
                    "0a000000 f0000000 00000000 ff000000 00000000")},
  };
  // A well-formed message with identifier 2 and a 16-byte body follows each bad one.
  const std::string ack = header(0, 1, 16, 2) + from_hex("00000000 00000000 00000000 00000000");
  for (const auto& [what, bytes] : cases) {
    // A 1024-byte limit, larger than any message in these cases.
    DtxStreamDecoder decoder(1024);
    decoder.feed(bytes + ack);
    const auto bad = decoder.next();
    ASSERT_TRUE(bad) << what;
    EXPECT_EQ(bad->identifier, 1u) << what;
    // The unreadable aux is dropped and its error text kept, so the message still reaches the
    // caller.
    EXPECT_TRUE(bad->aux.empty()) << what;
    EXPECT_FALSE(bad->aux_error.empty()) << what;
    const auto next = decoder.next();
    ASSERT_TRUE(next) << what << ": the stream goes on";
    EXPECT_EQ(next->identifier, 2u) << what;
    EXPECT_TRUE(next->aux_error.empty()) << what;
  }
}

TEST(DtxCodec, ChannelNumberIgnoresDirection) {
  EXPECT_EQ(dtx_channel_number(5), 5u);
  EXPECT_EQ(dtx_channel_number(-5), 5u);
  EXPECT_EQ(dtx_channel_number(0), 0u);
  // The magnitude of INT32_MIN, 2147483648, has no int32 form, so the result type is unsigned.
  EXPECT_EQ(dtx_channel_number(std::numeric_limits<int32_t>::min()), 2147483648u);
}

TEST(DtxStreamDecoder, MalformedStreamsFailCleanly) {
  const std::string ack_body = from_hex("00000000 00000000 00000000 00000000");
  const std::string two = from_hex("00000000 00000000 03000000 00000000 ffff");
  // Each case breaks one framing rule; the 2000-byte sizes exceed the 1024-byte limit given to the
  // decoder.
  const std::pair<const char*, std::string> cases[] = {
      {"bad magic", from_hex("785b3d1f 20000000") + header(0, 1, 16).substr(8) + ack_body},
      {"bad header size", from_hex("795b3d1f 21000000") + header(0, 1, 16).substr(8) + ack_body},
      {"no fragments", header(0, 0, 16) + ack_body},
      {"index past count", header(2, 2, 16) + ack_body},
      {"over the maximum", header(0, 1, 2000)},
      {"total over the maximum", header(0, 3, 2000)},
      {"fragment without its first", header(1, 2, 16) + ack_body},
      {"fragments out of order", header(0, 3, 32) + header(2, 3, 16) + ack_body},
      {"fragment beyond the total", header(0, 2, 16) + header(1, 2, 17) + ack_body + "x"},
      {"fragments short of the total", header(0, 2, 20) + header(1, 2, 16) + ack_body},
      {"restarted message", header(0, 2, 20) + header(0, 2, 20)},
      {"body shorter than its header", header(0, 1, 8) + ack_body.substr(0, 8)},
      {"payload sizes disagree", header(0, 1, 18) + two},
      {"aux larger than total", header(0, 1, 16) + from_hex("00000000 10000000 00000000 00000000")},
  };
  for (const auto& [what, bytes] : cases) {
    DtxStreamDecoder decoder(1024);
    decoder.feed(bytes);
    // Drains until the error, which may come after messages that decoded.
    EXPECT_THROW(while (decoder.next()){}, DtxError) << what;
    // Once failed, the decoder keeps throwing instead of reading past the bad bytes.
    EXPECT_THROW((void)decoder.next(), DtxError) << what << ": stays failed";
  }

  // Each identifier opens a two-fragment message and sends only its first fragment, so the open
  // partial messages outnumber MAX_PARTIAL_MESSAGES by one.
  DtxStreamDecoder many(1024);
  for (uint32_t id = 1; id <= DtxStreamDecoder::MAX_PARTIAL_MESSAGES + 1; ++id)
    many.feed(header(0, 2, 16, id));
  EXPECT_THROW(while (many.next()){}, DtxError);
}

}  // namespace
}  // namespace tarvolo::ios
