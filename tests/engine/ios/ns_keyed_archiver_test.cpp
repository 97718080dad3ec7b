/*
 * Checks NSKeyedArchiver decoding against captured fixtures and their XML forms, round-trips
 * encodable values, and feeds malformed or hostile archives that must end in ArchiveError.
 * binary_from_xml turns XML into binary with libplist. archive_with_objects builds archives around
 * a hand-written $objects list so that references can be bent. A second group drives
 * binary_plist_problem with hand-built bplists that expand, nest, loop or carry a NUL key. A last
 * case pins the binary plist writer's byte layout.
 */
#include "engine/ios/ns_keyed_archiver.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <map>

#include "engine/ios/binary_plist.h"
#include "ios_fixtures.h"

namespace tarvolo::ios {
namespace {

using test::from_hex;

// Flattens the top-level entries into a map for comparison. If a key repeats, emplace keeps the
// first value.
std::map<std::string, ArchiveValue> top_map(std::string_view bytes) {
  std::map<std::string, ArchiveValue> out;
  for (auto& entry : decode_keyed_archive_top(bytes)) out.emplace(entry.key, entry.value);
  return out;
}

// The same archive written by libplist from its XML twin: references there
// are {"CF$UID": n} dictionaries rather than UIDs.
std::string binary_from_xml(const std::string& xml) {
  // Returns an empty string when libplist cannot parse the XML, and decoding then has to reject
  // that string.
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  if (!root) return {};
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bin, &length);
  std::string out(bin, length);
  std::free(bin);
  plist_free(root);
  return out;
}

const ArchiveValue HELLO = std::string("Hello, World!");

TEST(KeyedArchive, SampleArchivesDecodeLikeTheirXmlTwins) {
  // The $4 entries hold these sixteen bytes.
  const ArchiveData bytes{"asdfasdfadsfadsf"};
  const std::map<std::string, std::map<std::string, ArchiveValue>> expected = {
      {"primitives",
       {{"$0", int64_t{1}},
        {"$1", int64_t{1}},
        {"$2", 1.0},
        {"$3", 1.5},
        {"$4", bytes},
        {"$5", true},
        {"$6", HELLO},
        {"$7", HELLO},
        {"$8", HELLO},
        {"$9", false},
        {"$10", false},
        {"$11", int64_t{42}}}},
      {"dict",
       {{"$0", ArchiveDictionary{{"int", int64_t{1}},
                                 {"string", "string"},
                                 {"array", ArchiveArray{true, HELLO, int64_t{42}}}}}}},
      {"arrays",
       {{"$0", ArchiveArray{int64_t{1}, int64_t{1}, 1.0, 1.5, bytes, true, HELLO, HELLO, HELLO,
                            false, false, int64_t{42}}},
        {"$1", ArchiveArray{true, HELLO, int64_t{42}}},
        {"$2", ArchiveArray{true}},
        {"$3", ArchiveArray{int64_t{42}, true, HELLO}}}},
      {"nestedarrays",
       {{"$0", ArchiveArray{ArchiveArray{true}, ArchiveArray{int64_t{42}, true, HELLO}}}}},
      {"onevalue", {{"$0", true}}},
  };
  // For each fixture, the captured binary and the XML rebuilt as binary must give the same top
  // map, and the whole-archive decode must equal the $0 entry. A missing fixture ends the test at
  // that name.
  for (const auto& [name, values] : expected) {
    TARVOLO_IOS_FIXTURE(bin, "nskeyedarchiver/" + name + ".bin");
    TARVOLO_IOS_FIXTURE(xml, "nskeyedarchiver/" + name + ".xml");
    EXPECT_EQ(top_map(bin), values) << name;
    EXPECT_EQ(top_map(binary_from_xml(xml)), values) << name << " (xml)";
    EXPECT_EQ(decode_keyed_archive(bin), values.at("$0")) << name;
  }
}

// -1 must come back as -1, and the root dictionary has exactly 11 keys.
TEST(KeyedArchive, DecodesSignedIntegersAndRootKey) {
  TARVOLO_IOS_FIXTURE(bin, "nskeyedarchiver/int64-value-in-nskeyedarchive.bin");
  const ArchiveValue root = decode_keyed_archive(bin);
  ASSERT_TRUE(root.is<ArchiveDictionary>());
  EXPECT_EQ(*root.find("pidToInjectCombineDYLIB"), ArchiveValue(int64_t{-1}));
  EXPECT_EQ(*root.find("targetPID"), ArchiveValue(int64_t{21761}));
  EXPECT_EQ(*root.find("ur"), ArchiveValue(int64_t{500}));
  EXPECT_EQ(root.get_if<ArchiveDictionary>()->size(), 11u);
}

// Covers integer extremes, an empty string, a multibyte string, a string past 255 bytes, negative
// zero, both null kinds and a dictionary with repeated strings. Each encoding must decode to an
// equal value and pass the binary plist check with a node limit equal to its own length.
TEST(KeyedArchive, RoundTripsEveryEncodableValue) {
  const ArchiveValue cases[] = {
      "simulateLocationWithLatitude:longitude:",
      "台北 101 🗼",
      std::string(300, 'x'),
      "",
      int64_t{0},
      int64_t{255},
      int64_t{65536},
      int64_t{-1},
      std::numeric_limits<int64_t>::max(),
      std::numeric_limits<int64_t>::min(),
      25.033964,
      -0.0,
      true,
      false,
      ArchiveNull{},
      ArchiveNil{},
      ArchiveData{std::string("\0\1\2", 3)},
      ArchiveArray{},
      ArchiveDictionary{{"com.apple.private.DTXBlockCompression", int64_t{0}},
                        {"com.apple.private.DTXConnection", int64_t{1}},
                        {"nested", ArchiveArray{ArchiveNull{}, "a", "a", ArchiveDictionary{}}}},
  };
  for (const auto& value : cases) {
    const std::string bytes = encode_keyed_archive(value);
    EXPECT_EQ(decode_keyed_archive(bytes), value);
    EXPECT_FALSE(binary_plist_problem(bytes, 32, bytes.size()));
  }
}

TEST(KeyedArchive, RefusesWhatItCannotWrite) {
  EXPECT_THROW((void)encode_keyed_archive(ArchiveObject{"NSUUID", {}}), ArchiveError);
  EXPECT_THROW((void)encode_keyed_archive(std::string("bad \xff utf-8")), ArchiveError);
  // 101 nested arrays: the empty one wrapped 100 times.
  ArchiveValue deep = ArchiveArray{};
  for (int i = 0; i < 100; ++i) deep = ArchiveArray{deep};
  EXPECT_THROW((void)encode_keyed_archive(deep), ArchiveError);
}

// Builds an archive by hand from an XML $objects list so the shapes a
// device should never send can be tried.
std::string archive_with_objects(const std::string& objects_xml,
                                 const std::string& archiver = "NSKeyedArchiver") {
  return binary_from_xml(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
      "<key>$archiver</key><string>" +
      archiver +
      "</string>"
      "<key>$objects</key><array><string>$null</string>" +
      objects_xml +
      "</array>"
      "<key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>1</integer></dict>"
      "</dict><key>$version</key><integer>100000</integer></dict></plist>");
}

// A reference to object n in the XML CF$UID form.
std::string uid(int n) {
  return "<dict><key>CF$UID</key><integer>" + std::to_string(n) + "</integer></dict>";
}

TEST(KeyedArchive, MalformedArchivesFailCleanly) {
  const std::string array_class =
      "<dict><key>$classname</key><string>NSArray</string><key>$classes</key><array>"
      "<string>NSArray</string><string>NSObject</string></array></dict>";
  // The self-reference case puts uid(1) inside object 1 itself. The dictionary case uses the
  // integer 5 at uid(2) as a key.
  const std::pair<const char*, std::string> cases[] = {
      {"not a plist", "hello world, this is not a binary plist at all......."},
      {"xml, not binary", "<?xml version=\"1.0\"?><plist><true/></plist>"},
      {"wrong archiver", archive_with_objects("<true/>", "NSArchiver")},
      {"self reference",
       archive_with_objects("<dict><key>NS.objects</key><array>" + uid(1) +
                            "</array><key>$class</key>" + uid(2) + "</dict>" + array_class)},
      {"reference out of range",
       archive_with_objects("<dict><key>NS.objects</key><array>" + uid(9) +
                            "</array><key>$class</key>" + uid(2) + "</dict>" + array_class)},
      {"class reference out of range",
       archive_with_objects("<dict><key>NS.objects</key><array/><key>$class</key>" + uid(7) +
                            "</dict>")},
      {"dictionary key not a string",
       archive_with_objects(
           "<dict><key>NS.keys</key><array>" + uid(2) + "</array><key>NS.objects</key><array>" +
           uid(2) + "</array><key>$class</key>" + uid(3) +
           "</dict><integer>5</integer><dict><key>$classname</key><string>NSDictionary</string>"
           "</dict>")},
      {"too large", std::string(MAX_ARCHIVE_SIZE + 1, 'b')},
  };
  for (const auto& [what, bytes] : cases)
    EXPECT_THROW((void)decode_keyed_archive(bytes), ArchiveError) << what;

  // Every strict prefix of a valid archive, from empty up to one byte short, must fail.
  const std::string good = encode_keyed_archive(ArchiveDictionary{{"a", ArchiveArray{1.5}}});
  for (size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_THROW((void)decode_keyed_archive(good.substr(0, cut)), ArchiveError) << cut;
}

// bplist00 with objects: `levels` arrays each holding the next one twice,
// ending in an integer: tiny on the wire, 2^levels nodes once expanded.
std::string doubling_bplist(int levels) {
  // Object i is an array whose two references both name object i+1, and the last object is the
  // integer. Offsets are written as single bytes, so the output must stay under 256 bytes. That
  // holds for 40 levels, where the table starts at byte 130.
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  for (int i = 0; i < levels; ++i) {
    offsets.push_back(out.size());
    out += '\xA2';
    out += static_cast<char>(i + 1);
    out += static_cast<char>(i + 1);
  }
  offsets.push_back(out.size());
  out += from_hex("1000");
  const size_t table = out.size();
  for (size_t offset : offsets) out += static_cast<char>(offset);
  out += from_hex("000000000000 01 01");
  out += from_hex("00000000000000") + static_cast<char>(offsets.size());
  out += from_hex("0000000000000000");
  out += from_hex("00000000000000") + static_cast<char>(table);
  return out;
}

TEST(BinaryPlistCheck, RefusesExpansionBombsDeepNestingAndCycles) {
  // Three levels give eight leaf copies, within a budget of 100.
  EXPECT_FALSE(binary_plist_problem(doubling_bplist(3), 32, 100));
  // Thirty levels would expand to over a billion nodes, far past 100000.
  EXPECT_EQ(binary_plist_problem(doubling_bplist(30), 64, 100000), "binary plist expands too far");
  // Forty levels against 32 fails on depth, even with a node budget of 2^30.
  EXPECT_EQ(binary_plist_problem(doubling_bplist(40), 32, 1u << 30),
            "binary plist nested too deeply");
  std::string cyclic = doubling_bplist(3);
  // With three levels the arrays start at bytes 8, 11 and 14. Byte 15 is the third array's first
  // reference, and setting it to 0 points it at the first array.
  cyclic[8 + 3 * 2 + 1] = 0;  // the last array points back at the first
  EXPECT_EQ(binary_plist_problem(cyclic, 32, 1000), "binary plist refers to itself");
  // {"a\0": 1}: libplist would abort on the key.
  const std::string nul_key = from_hex(
      "62706c6973743030 d1 01 02 52 6100 10 01 08 0b 0e 000000000000 01 01"
      "0000000000000003 0000000000000000 0000000000000010");
  EXPECT_EQ(binary_plist_problem(nul_key, 32, 1000), "binary plist dictionary key contains NUL");
  EXPECT_THROW((void)decode_keyed_archive(nul_key), ArchiveError);
  std::string bad_ref = doubling_bplist(3);
  // Byte 9 is the first array's first reference. 9 is past the four objects that three levels
  // make.
  bad_ref[9] = 9;
  EXPECT_EQ(binary_plist_problem(bad_ref, 32, 1000), "binary plist reference out of range");
}

TEST(BinaryPlistWriter, WritesAppleOrderAndUtf16) {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "b", plist_new_string("台"));
  plist_dict_set_item(root, "a", plist_new_string("b"));
  // Keys stay in insertion order, and the substring skips the 8-byte header.
  const std::string bytes = write_binary_plist(root);
  plist_free(root);
  // dict, keys "b" "a", then values "台" and the shared "b".
  EXPECT_EQ(bytes.substr(8, 12), from_hex("d2 01 02 03 01 5162 5161 61 53f0"));
}

}  // namespace
}  // namespace tarvolo::ios
