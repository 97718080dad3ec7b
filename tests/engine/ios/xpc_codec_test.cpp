/*
 * Tests the XPC wire codec and the stream that splits messages out of a byte stream. Messages
 * decode from fixture files to known values and re-encode byte for byte, and every value type has
 * a fixed little-endian layout. Malformed, truncated or too deeply nested input throws XpcError.
 * XpcMessageStream must find message boundaries wherever its input is cut, and must refuse an
 * oversized message from its header alone.
 */
#include "engine/ios/xpc_codec.h"

#include <gtest/gtest.h>

#include "engine/ios/xpc_message_stream.h"
#include "ios_fixtures.h"

namespace tarvolo::ios {
namespace {

using test::from_hex;

// Shorthand, so nested dictionaries read as values inside the initializers.
XpcValue dict(XpcDictionary entries) { return XpcValue(std::move(entries)); }

// The CoreDevice request of xpc_dict.bin, in wire order.
XpcMessage core_device_request() {
  // An opaque payload from the fixture, carried as data.
  const std::string platform_options = from_hex(
      "62706c6973743030 d008 0000 0000 0000 0101 0000 0000 0000 0001 0000 0000 0000"
      "0000 0000 0000 0000 0009");
  // Entries are listed in wire order because the byte-exact test needs encoding to keep insertion
  // order.
  XpcDictionary options{
      {"platformSpecificOptions", XpcData{platform_options}},
      {"startStopped", false},
      {"workingDirectory", XpcNull{}},
      {"terminateExisting", false},
      {"standardIOUsesPseudoterminals", true},
      {"user", dict({{"active", true}})},
      {"environmentVariables", dict({{"TERM", "xterm-256color"}})},
      {"arguments", XpcArray{}},
  };
  XpcDictionary input{
      {"options", std::move(options)},
      {"standardIOIdentifiers", XpcDictionary{}},
      {"applicationSpecifier",
       dict({{"bundleIdentifier", dict({{"_0", "xxx.xxxxxxxxx.xxxxxxxx"}})}})},
  };
  XpcDictionary version{
      {"originalComponentsCount", int64_t{2}},
      {"components", XpcArray{uint64_t{0x15c}, uint64_t{1}, uint64_t{0}, uint64_t{0}, uint64_t{0}}},
      {"stringValue", "348.1"},
  };
  XpcDictionary root{
      {"CoreDevice.coreDeviceVersion", std::move(version)},
      {"CoreDevice.deviceIdentifier", "A7DD28AC-2911-4549-811D-85917B9AC72F"},
      {"CoreDevice.CoreDeviceDDIProtocolVersion", int64_t{0}},
      {"CoreDevice.invocationIdentifier", "62419FC1-5ABF-4D96-BCA8-7A5F6F9A69EE"},
      {"CoreDevice.action", XpcDictionary{}},
      {"CoreDevice.input", std::move(input)},
      {"CoreDevice.featureIdentifier", "com.apple.coredevice.feature.launchapplication"},
  };
  // Message id 1 with three flags, matching the fixture's wrapper.
  return XpcMessage{XPC_FLAG_ALWAYS_SET | XPC_FLAG_DATA_PRESENT | XPC_FLAG_WANTING_REPLY, 1,
                    XpcValue(std::move(root))};
}

TEST(XpcCodec, EmptyDictionaryFixtureRoundTrips) {
  TARVOLO_IOS_FIXTURE(bytes, "xpc/xpc_empty_dict.bin");
  const XpcMessage message = decode_xpc_message(bytes);
  EXPECT_EQ(message, (XpcMessage{XPC_FLAG_ALWAYS_SET, 0, XpcValue(XpcDictionary{})}));
  // Encoding the decoded value reproduces the fixture exactly.
  EXPECT_EQ(encode_xpc_message(message), bytes);
}

TEST(XpcCodec, CoreDeviceRequestFixtureDecodesAndEncodesByteExact) {
  TARVOLO_IOS_FIXTURE(bytes, "xpc/xpc_dict.bin");
  const XpcMessage expected = core_device_request();
  const XpcMessage decoded = decode_xpc_message(bytes);
  EXPECT_EQ(decoded, expected);
  // Encoding starts from the hand-built value, not the decoded one, so a decoder that merely keeps
  // the raw bytes cannot pass.
  EXPECT_EQ(encode_xpc_message(expected), bytes);
  ASSERT_TRUE(decoded.body);
  const XpcValue* input = decoded.body->find("CoreDevice.input");
  ASSERT_NE(input, nullptr);
  // The null entry must decode as XpcNull rather than be dropped.
  EXPECT_TRUE(input->find("options")->find("workingDirectory")->is<XpcNull>());
}

TEST(XpcCodec, EveryTypeHasItsWireLayout) {
  XpcUuid uuid;
  for (int i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<uint8_t>(i);
  // Each row pairs a value with its exact bytes. Fixed-width numbers are little-endian: int64 -2
  // becomes fe followed by seven ff bytes. Strings count their NUL and pad to four bytes, so "abc"
  // takes 4 and "abcd" takes 5, padded to 8.
  const std::pair<XpcValue, std::string> cases[] = {
      {XpcNull{}, "00100000"},
      {true, "00200000 01000000"},
      {int64_t{-2}, "00300000 feffffffffffffff"},
      {uint64_t{0x0100000000000006}, "00400000 0600000000000001"},
      {1.5, "00500000 000000000000f83f"},
      {XpcDate{1'700'000'000'000'000'000}, "00700000 00002a36fe9c9717"},
      {XpcData{"abcde"}, "00800000 05000000 6162636465000000"},
      {"abc", "00900000 04000000 61626300"},
      {"abcd", "00900000 05000000 6162636400000000"},
      {uuid, "00a00000 000102030405060708090a0b0c0d0e0f"},
      {XpcArray{true}, "00e00000 0c000000 01000000 00200000 01000000"},
      {XpcFileTransfer{7, {{"s", uint64_t{9}}}},
       "00a00100 0700000000000000 00f00000 14000000 01000000 73000000 00400000 0900000000000000"},
  };
  for (const auto& [value, hex] : cases) {
    const std::string wire = from_hex(hex);
    EXPECT_EQ(encode_xpc_object(value), wire) << hex;
    // Decoding the same bytes must give back the value, so each layout is checked both ways.
    EXPECT_EQ(decode_xpc_object(wire), value) << hex;
  }
}

TEST(XpcCodec, WrapperWithoutBodyRoundTrips) {
  for (uint32_t flags : {0x201u, 0x400001u}) {
    // A message with no body encodes to the bare wrapper alone.
    const XpcMessage bare{flags, 0, std::nullopt};
    const std::string wire = encode_xpc_message(bare);
    EXPECT_EQ(wire.size(), XPC_WRAPPER_SIZE);
    EXPECT_EQ(decode_xpc_message(wire), bare);
  }
}

TEST(XpcCodec, MalformedInputFailsCleanly) {
  // A valid empty-dictionary body; the first three cases damage only the wrapper in front of it.
  const std::string empty_dict_body = "4237134205000000 00f00000 04000000 00000000";
  // Each case differs from a well-formed message in the way its label names. Every one must throw
  // XpcError rather than read past the input.
  const std::pair<const char*, std::string> cases[] = {
      {"wrong magic", "930bb029 01000000 1400000000000000 0000000000000000" + empty_dict_body},
      {"body length beyond input",
       "920bb029 01000000 1500000000000000 0000000000000000" + empty_dict_body},
      {"huge body length", "920bb029 01000000 ffffffffffffffff 0000000000000000" + empty_dict_body},
      {"wrong body magic",
       "920bb029 01000000 1400000000000000 0000000000000000 4337134205000000 00f00000 04000000 "
       "00000000"},
      {"unknown body version",
       "920bb029 01000000 1400000000000000 0000000000000000 4237134206000000 00f00000 04000000 "
       "00000000"},
      {"unknown tag",
       "920bb029 01000000 1000000000000000 0000000000000000 4237134205000000 00b00000 00000000"},
      {"string length beyond input",
       "920bb029 01000000 1400000000000000 0000000000000000 4237134205000000 00900000 ffffffff "
       "41000000"},
      {"string without NUL",
       "920bb029 01000000 1400000000000000 0000000000000000 4237134205000000 00900000 04000000 "
       "41414141"},
      {"array count beyond its bytes",
       "920bb029 01000000 1400000000000000 0000000000000000 4237134205000000 00e00000 04000000 "
       "ffffff3f"},
      {"dictionary length beyond input",
       "920bb029 01000000 1400000000000000 0000000000000000 4237134205000000 00f00000 fffffff0 "
       "00000000"},
      {"dictionary length shorter than entries",
       "920bb029 01000000 1c00000000000000 0000000000000000 4237134205000000 00f00000 04000000 "
       "01000000 61000000 00100000"},
      {"unterminated key",
       "920bb029 01000000 1800000000000000 0000000000000000 4237134205000000 00f00000 08000000 "
       "01000000 61616161"},
      {"trailing bytes in body",
       "920bb029 01000000 1800000000000000 0000000000000000 4237134205000000 00f00000 04000000 "
       "00000000 00100000"},
  };
  for (const auto& [what, hex] : cases) {
    EXPECT_THROW((void)decode_xpc_message(from_hex(hex)), XpcError) << what;
  }
}

TEST(XpcCodec, EveryTruncationOfARealMessageFails) {
  TARVOLO_IOS_FIXTURE(bytes, "xpc/xpc_dict.bin");
  // Every prefix, from empty to one byte short, must fail, so no truncation decodes as a smaller
  // valid message.
  for (size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_THROW((void)decode_xpc_message(bytes.substr(0, cut)), XpcError) << cut;
}

TEST(XpcCodec, NestingIsBounded) {
  // Puts levels array wrappers around an empty array.
  auto nested = [](int levels) {
    XpcValue value = XpcArray{};
    for (int i = 0; i < levels; ++i) value = XpcArray{value};
    return value;
  };
  // The deepest value the limit allows survives a round trip; one more level is refused already
  // when encoding.
  const XpcValue deepest_allowed = nested(XPC_MAX_DEPTH);
  EXPECT_EQ(decode_xpc_object(encode_xpc_object(deepest_allowed)), deepest_allowed);
  EXPECT_THROW((void)encode_xpc_object(nested(XPC_MAX_DEPTH + 1)), XpcError);

  // A hand-made chain of 10000 array headers must not recurse 10000 deep.
  std::string deep;
  // Each level is a 4-byte tag, a 4-byte length and a 4-byte count (12 bytes), and a 4-byte null
  // ends the chain, 120004 bytes in all. After level 0's tag and length come 120004 - 8 = 119996
  // bytes, and each deeper level starts 12 bytes later.
  for (int i = 0; i < 10000; ++i) {
    const uint32_t length = 119996 - 12 * i;  // exactly the bytes that follow
    deep += from_hex("00e00000");
    deep.append(reinterpret_cast<const char*>(&length), 4);
    deep += from_hex("01000000");
  }
  deep += from_hex("00100000");
  try {
    (void)decode_xpc_object(deep);
    ADD_FAILURE() << "deep nesting accepted";
  } catch (const XpcError& e) {
    // The decoder must stop at its depth limit with this message instead of recursing down the
    // whole chain.
    EXPECT_STREQ(e.what(), "XPC object nested too deeply");
  }
}

TEST(XpcMessageStream, SplitsMessagesAcrossAndWithinFeeds) {
  const std::string first = encode_xpc_message(core_device_request());
  // A body-less message between two full ones tests the shortest case at a boundary.
  const std::string second = encode_xpc_message({0x201, 0, std::nullopt});
  const std::string stream = first + second + first;

  XpcMessageStream byte_by_byte;
  std::vector<XpcMessage> got;
  // Feeding one byte at a time puts a cut point at every offset inside a message; next is drained
  // after each feed.
  for (char c : stream) {
    byte_by_byte.feed(std::string_view(&c, 1));
    while (auto message = byte_by_byte.next()) got.push_back(std::move(*message));
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], core_device_request());
  EXPECT_FALSE(got[1].body);
  // Nothing stays buffered once the last message is taken.
  EXPECT_EQ(byte_by_byte.pending_bytes(), 0u);

  // The same bytes in one feed must yield all three messages from consecutive next calls.
  XpcMessageStream at_once;
  at_once.feed(stream);
  int count = 0;
  while (at_once.next()) ++count;
  EXPECT_EQ(count, 3);
}

TEST(XpcMessageStream, RefusesOversizedMessagesBeforeBufferingThem) {
  // Limits each message to 1024 bytes.
  XpcMessageStream stream(1024);
  // Only a wrapper is fed, declaring a body beyond the limit; next must refuse it without waiting
  // for the body.
  stream.feed(from_hex("920bb029 01000000 0000100000000000 0000000000000000"));
  EXPECT_THROW((void)stream.next(), XpcError);
  stream.feed(encode_xpc_message({}));
  EXPECT_THROW((void)stream.next(), XpcError) << "a failed stream stays failed";
}

}  // namespace
}  // namespace tarvolo::ios
