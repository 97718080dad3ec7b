/*
 * Checks GPXParser on text and on files, cutting each LocationPoint down to latitude, longitude
 * and label so that results compare with ==. Track points come in file order, labelled "GPX: "
 * plus the track name, or "GPX: track" when the name is empty. Waypoints are used only when no
 * track point exists. The tests also cover GPX 1.0 and 1.1, namespace prefixes, a byte-order mark
 * and elements inside extensions. Broken, non-GPX, out-of-range or entity-bearing input must give
 * an empty list, and hostile documents must finish within a time bound.
 */
#include "engine/gpx_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"

namespace tarvolo {
namespace {

// Leaves out the timestamp and other fields, and the defaulted == compares the doubles exactly.
struct Entry {
  double lat, lng;
  std::string label;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(const std::vector<LocationPoint>& points) {
  std::vector<Entry> out;
  for (const auto& p : points) out.push_back({p.lat, p.lng, p.label});
  return out;
}

std::vector<Entry> parsed(const std::string& text) { return entries(GPXParser::parse_text(text)); }

const char* const GPX_1_1 =
    R"(<gpx version="1.1" creator="t" xmlns="http://www.topografix.com/GPX/1/1">)";

// The expected list shows that metadata, waypoints and routes are ignored once tracks exist. It
// also shows that "+25.4" and " 121.4 " are accepted, the limits 90 and -180 are kept, and "1.5e1"
// reads as 15.
TEST(GPXParser, TracksInFileOrderWithTheirLabels) {
  const std::string text = std::string(GPX_1_1) + R"(
  <metadata><name>ignored</name></metadata>
  <wpt lat="1" lon="1"><name>not used when tracks exist</name></wpt>
  <trk><name>Morning</name>
    <trkseg><trkpt lat="25.0" lon="121.0"><ele>10</ele><time>2024-01-01T00:00:00Z</time></trkpt>
      <trkpt lat="25.1" lon="121.1"/><trkpt lat="25.2" lon="121.2"/></trkseg>
    <trkseg><trkpt lat="-25.3" lon="-121.3"/><trkpt lat="+25.4" lon=" 121.4 "/><trkpt lat="90" lon="-180"/></trkseg>
  </trk>
  <rte><rtept lat="5" lon="5"/></rte>
  <trk><name></name><trkseg><trkpt lat="1.5e1" lon="0"/></trkseg></trk>
</gpx>)";
  const std::vector<Entry> expected = {
      {25.0, 121.0, "GPX: Morning"}, {25.1, 121.1, "GPX: Morning"},
      {25.2, 121.2, "GPX: Morning"}, {-25.3, -121.3, "GPX: Morning"},
      {25.4, 121.4, "GPX: Morning"}, {90, -180, "GPX: Morning"},
      {15, 0, "GPX: track"}};
  EXPECT_EQ(parsed(text), expected);

  test::TempDir dir;
  test::write_text(dir.path() / "walk.gpx", text);
  const auto points = GPXParser::parse(dir.path() / "walk.gpx");
  EXPECT_EQ(entries(points), expected);
  // Reading from a file also keeps the first point's <time> as its timestamp.
  EXPECT_FALSE(points.front().timestamp.empty());
}

// A track whose only segment is empty gives no points, so waypoints are used. They are labelled by
// their bare name, without the prefix, or "waypoint" when the name is missing or blank.
TEST(GPXParser, WaypointsOnlyWhenThereIsNoTrackPoint) {
  EXPECT_EQ(parsed(std::string(GPX_1_1) + R"(<trk><name>empty</name><trkseg/></trk>
      <wpt lat="10" lon="20"><name>Summit</name></wpt><wpt lat="11" lon="21"/>
      <wpt lat="12" lon="22"><name>  </name></wpt></gpx>)"),
            (std::vector<Entry>{{10, 20, "Summit"}, {11, 21, "waypoint"}, {12, 22, "waypoint"}}));
}

TEST(GPXParser, VersionsPrefixesAndExtensions) {
  // Every document here must give exactly this one point; extra children such as <speed> are
  // skipped.
  const std::vector<Entry> one = {{1, 2, "GPX: a"}};
  // GPX 1.0, no namespace at all.
  EXPECT_EQ(parsed(R"(<?xml version="1.0"?><gpx version="1.0"><trk><name>a</name><trkseg>
      <trkpt lat="1" lon="2"><speed>3</speed></trkpt></trkseg></trk></gpx>)"),
            one);
  // A prefixed namespace, a BOM and an encoding declaration that the bytes do not need.
  EXPECT_EQ(parsed("\xEF\xBB\xBF"
                   R"(<?xml version="1.0" encoding="ISO-8859-1"?>
      <g:gpx xmlns:g="http://www.topografix.com/GPX/1/1"><g:trk><g:name>a</g:name><g:trkseg>
      <g:trkpt g:lat="1" g:lon="2"/></g:trkseg></g:trk></g:gpx>)"),
            one);
  // Extensions hold look-alike elements of other vocabularies; they are not points.
  EXPECT_EQ(parsed(std::string(GPX_1_1) +
                   R"(<extensions><trk><trkseg><trkpt lat="9" lon="9"/></trkseg></trk>
      <wpt lat="8" lon="8"/></extensions><trk><name>a</name><extensions><trkseg><trkpt lat="7" lon="7"/>
      </trkseg></extensions><trkseg><trkpt lat="1" lon="2"><extensions><trkpt lat="6" lon="6"/></extensions>
      </trkpt></trkseg></trk></gpx>)"),
            one);
  // Non-ASCII names in UTF-8 are kept as they are.
  EXPECT_EQ(parsed(std::string(GPX_1_1) +
                   "<trk><name>陽明山 &amp; 七星</name><trkseg><trkpt lat='1' lon='2'/>"
                   "</trkseg></trk></gpx>"),
            (std::vector<Entry>{{1, 2, "GPX: 陽明山 & 七星"}}));
}

// Each case must give an empty list, never a partial one: a single bad point discards the good
// points before it. The declared encoding does not change how bytes are read, so a lone Latin-1
// byte fails while the ASCII file with the same declaration above passes.
TEST(GPXParser, BadFilesGiveAnEmptyList) {
  const std::string pt = "<trk><trkseg><trkpt lat='1' lon='2'/></trkseg></trk>";
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not XML", "lat,lng\n25.0,121.0\n"},
      {"unclosed", std::string(GPX_1_1) + "<trk><trkseg><trkpt lat='1' lon='2'/>"},
      {"Latin-1 bytes",
       "<?xml version='1.0' encoding='ISO-8859-1'?><gpx><trk><name>Caf\xE9</name>"
       "<trkseg><trkpt lat='1' lon='2'/></trkseg></trk></gpx>"},
      {"not GPX", "<kml>" + pt + "</kml>"},
      {"routes only",
       std::string(GPX_1_1) + "<rte><name>r</name><rtept lat='1' lon='2'/></rte></gpx>"},
      {"nothing in it", std::string(GPX_1_1) + "</gpx>"},
      {"latitude missing",
       std::string(GPX_1_1) + "<trk><trkseg><trkpt lon='2'/></trkseg></trk></gpx>"},
      {"latitude text",
       std::string(GPX_1_1) + "<trk><trkseg><trkpt lat='north' lon='2'/></trkseg></trk></gpx>"},
      {"latitude beyond 90", std::string(GPX_1_1) + "<wpt lat='90.5' lon='2'/></gpx>"},
      {"longitude NaN", std::string(GPX_1_1) + "<wpt lat='1' lon='nan'/></gpx>"},
      {"longitude inf", std::string(GPX_1_1) + "<wpt lat='1' lon='inf'/></gpx>"},
      {"one bad point spoils the file",
       std::string(GPX_1_1) +
           "<trk><trkseg><trkpt lat='1' lon='2'/><trkpt lat='1' lon='2x'/></trkseg></trk></gpx>"},
      {"external entity",
       "<?xml version='1.0'?><!DOCTYPE gpx [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>"
       "<gpx><trk><name>&x;</name><trkseg><trkpt lat='1' lon='2'/></trkseg></trk></gpx>"},
      {"external DTD", "<!DOCTYPE gpx SYSTEM 'http://127.0.0.1:9/gpx.dtd'><gpx>" + pt + "</gpx>"},
  };
  for (const auto& c : cases) EXPECT_TRUE(parsed(c.text).empty()) << c.why;

  test::TempDir dir;
  // Both a missing path and a directory give an empty list instead of throwing.
  EXPECT_TRUE(GPXParser::parse(dir.path() / "missing.gpx").empty());
  EXPECT_TRUE(GPXParser::parse(dir.path()).empty()) << "a folder";
}

TEST(GPXParser, HostileDocumentsAnswerQuickly) {
  // Ten levels of ten-fold expansion: a reader that expands it builds 10^10 copies.
  std::string bomb = "<?xml version='1.0'?><!DOCTYPE gpx [<!ENTITY l0 'lol'>";
  for (int i = 1; i <= 10; ++i) {
    bomb += "<!ENTITY l" + std::to_string(i) + " '";
    for (int k = 0; k < 10; ++k) bomb += "&l" + std::to_string(i - 1) + ";";
    bomb += "'>";
  }
  // The name holds &l10;, and the single point after it must not be returned either.
  bomb += "]><gpx><trk><name>&l10;</name><trkseg><trkpt lat='1' lon='2'/></trkseg></trk></gpx>";

  // Nesting a million deep, inside the track and around it.
  std::string deep = std::string(GPX_1_1) + "<trk><trkseg>";
  for (int i = 0; i < 1'000'000; ++i) deep += "<a>";
  for (int i = 0; i < 1'000'000; ++i) deep += "</a>";
  deep += "<trkpt lat='1' lon='2'/></trkseg></trk></gpx>";
  std::string unclosed(4'000'000, '<');

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(parsed(bomb).empty());
  // The two million wrapper tags are passed over rather than rejected, so the point after them
  // still parses, and the unnamed track gets the label "track".
  EXPECT_EQ(parsed(deep), (std::vector<Entry>{{1, 2, "GPX: track"}}));
  // Four million '<' characters with nothing closed must also give an empty list.
  EXPECT_TRUE(parsed(unclosed).empty());
  // Generous for sanitizers; an expanding reader would take minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace tarvolo
