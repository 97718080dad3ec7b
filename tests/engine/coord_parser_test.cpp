/*
 * Checks the free-text coordinate reader. parse_coord_list finds latitude,longitude pairs anywhere
 * in pasted text, handling minus-sign variants, digits of many scripts, Unicode white space and
 * full-width commas, and it drops pairs that are out of range. Small helpers turn results into
 * plain pairs so a whole list compares in one EXPECT_EQ. A JSON fixture shares cases with the
 * browser tests. _normalize_minus and dedupe_adjacent are tested on their own, and one case feeds
 * parsed text straight into dedupe_adjacent.
 */
#include "engine/coord_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace tarvolo {
namespace {

using Pairs = std::vector<std::pair<double, double>>;

// Coordinates become plain pairs so gtest can compare and print whole lists.
Pairs parsed(const std::string& text) {
  Pairs out;
  for (const Coordinates& c : parse_coord_list(text)) out.emplace_back(c.lat, c.lng);
  return out;
}

struct Case {
  const char* why;
  std::string text;
  Pairs expected;
};

void expect_cases(const std::vector<Case>& cases) {
  // Each failure prints its reason and the input text.
  for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.why << ": " << c.text;
}

// The table the page's reader is tested on too (tests/browser/coords.test.mjs).
TEST(ParseCoordList, CasesSharedWithThePage) {
  std::ifstream in(std::string(tarvolo::test::source_test_dir()) +
                   "/fixtures/coord_list_cases.json");
  // Stops the test if the fixture cannot be opened; the check that follows also fails an empty
  // case list, so the table cannot pass by having no rows.
  ASSERT_TRUE(in) << "shared coordinate-list cases missing";
  const nlohmann::json table = nlohmann::json::parse(in);
  ASSERT_FALSE(table.at("cases").empty());
  for (const auto& row : table.at("cases")) {
    Pairs expected;
    for (const auto& pair : row.at("expected"))
      expected.emplace_back(pair.at(0).get<double>(), pair.at(1).get<double>());
    EXPECT_EQ(parsed(row.at("text").get<std::string>()), expected)
        << row.at("why").get<std::string>();
  }
}

TEST(ParseCoordList, PastedListWithEverySignAndComma) {
  const std::string text =
      "-6.1417784,106.7896535\n"
      "−6.1407952,106.7899914\n"  // U+2212
      "–6.14, 106.79\n"           // en dash
      "(25.0330, 121.5654)\n"
      "25.0331，121.5655\n";  // full-width comma
  EXPECT_EQ(parsed(text), (Pairs{{-6.1417784, 106.7896535},
                                 {-6.1407952, 106.7899914},
                                 {-6.14, 106.79},
                                 {25.0330, 121.5654},
                                 {25.0331, 121.5655}}));
}

// A sign must touch its digits, and '+' is never a sign, so '25,+121' has no second number; in
// '10-20,30' the 10 has no comma after it, and the hyphen then reads as the sign of -20.
TEST(ParseCoordList, SignCharacters) {
  expect_cases({
      {"hyphen-minus", "-25,-121", {{-25, -121}}},
      {"minus sign", "−25,−121", {{-25, -121}}},
      {"en dash", "–25,–121", {{-25, -121}}},
      {"em dash", "—25,—121", {{-25, -121}}},
      {"full-width hyphen", "－25,－121", {{-25, -121}}},
      {"sign before the second number only", "25, −121.5", {{25, -121.5}}},
      {"plus is not a sign", "+25,121", {{25, 121}}},
      {"plus before the second number breaks the pair", "25,+121", {}},
      {"sign must touch the digits", "- 25, - 121", {}},
      {"a doubled sign leaves the inner one", "--25,121", {{-25, 121}}},
      {"hyphen as a range dash", "10-20,30", {{-20, 30}}},
      {"negative zero", "-0,-0", {{-0.0, -0.0}}},
  });
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so signbit checks that the minus sign survives.
  const auto zero = parse_coord_list("-0,-0");
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_TRUE(std::signbit(zero[0].lat));
}

// Digits count by their decimal value in any script, but only the ASCII full stop is a decimal
// point: in '２５．５' the full-width stop splits the text, and only the last ５ pairs with 121.
TEST(ParseCoordList, DigitsOfEveryScriptByValue) {
  expect_cases({
      {"full width", "２５.５，１２１.２５", {{25.5, 121.25}}},
      {"full-width stop is not the point", "２５．５，１２１", {{5, 121}}},
      {"Arabic-Indic", "٢٥.٠٣,١٢١.٥", {{25.03, 121.5}}},
      {"extended Arabic-Indic", "۲۵,۱۲۱", {{25, 121}}},
      {"Devanagari", "२५,१२१", {{25, 121}}},
      {"Thai", "๒๕,๑๒๑", {{25, 121}}},
      {"mathematical bold", "𝟐𝟓,𝟏𝟐𝟏", {{25, 121}}},
      {"scripts mixed in one number", "2٥.5५,1２1", {{25.55, 121}}},
      {"Tolong Siki (Unicode 17)", "\U00011DE2\U00011DE5,1", {{25, 1}}},
      {"superscripts are not digits", "²⁵,121", {}},
      {"circled numbers are not digits", "①,②", {}},
      {"Chinese numerals are not digits", "二十五,一二一", {}},
  });
}

// Many Unicode spaces and line breaks may surround the comma, but a zero-width space, the
// ideographic comma, a semicolon or a degree sign keeps the two numbers from forming a pair.
TEST(ParseCoordList, CommasAndWhiteSpace) {
  expect_cases({
      {"plain", "25,121", {{25, 121}}},
      {"blanks and tabs", "25 \t,\t 121", {{25, 121}}},
      {"pair over line breaks", "25.0330\r\n,\n121.5654", {{25.033, 121.5654}}},
      {"comma ends the line", "25.0330,\n121.5654", {{25.033, 121.5654}}},
      {"ideographic space", "25　，　121", {{25, 121}}},
      {"no-break and narrow no-break", "25\u00A0,\u202F121", {{25, 121}}},
      {"next line and line separator", "25\u0085,\u2028121", {{25, 121}}},
      {"zero-width space is not white space", "25\u200B,121", {}},
      {"ideographic comma is not a comma", "25、121", {}},
      {"semicolon", "25;121", {}},
      {"a degree sign breaks the pair", "25.033°N, 121.565°E", {}},
      {"no comma", "25.0330 121.5654", {}},
  });
}

// Matching is leftmost and takes the longest number. A fraction needs digits before its point, so
// '.5,1' reads 5, and '1.5.3,4' fails at 1.5 and then restarts to read 5.3. Long fractions round
// to the nearest double, and a value far below the smallest double reads as 0.
TEST(ParseCoordList, LongestNumbersAndLeftmostMatches) {
  expect_cases({
      {"pairs share no number", "1,2,3,4", {{1, 2}, {3, 4}}},
      {"several pairs per line",
       "25,121 24.5,120.5; 23,119",
       {{25, 121}, {24.5, 120.5}, {23, 119}}},
      {"a point without digits stays out", "25.,121", {}},
      {"trailing point after the pair", "25,121.", {{25, 121}}},
      {"second number stops at a second point", "25,121.5.6", {{25, 121.5}}},
      {"first number restarts after a failed match", "1.5.3,4", {{5.3, 4}}},
      {"fraction needs its own digits", "25.x,1", {}},
      {"leading point", ".5,1", {{5, 1}}},
      {"points inside a version string", "v1.2.3,4.5", {{2.3, 4.5}}},
      {"repeats kept in order", "1,2 1,2", {{1, 2}, {1, 2}}},
      {"long fraction rounds", "25.03300000000000000000000000001,121", {{25.033, 121}}},
      {"tiny value reads as zero", "0." + std::string(400, '0') + "1,5", {{0, 5}}},
      {"empty", "", {}},
  });
}

// Bounds are inclusive (±90, ±180). A refused pair still consumes its text, so in '100,25,121' the
// 25 is used up and 25,121 is never tried, while later pairs are still read.
TEST(ParseCoordList, RangeAndRefusedMatchesConsumeText) {
  expect_cases({
      {"bounds included", "90,180 -90,-180 0,0", {{90, 180}, {-90, -180}, {0, 0}}},
      {"latitude just over", "90.0000001,0", {}},
      {"longitude just under", "0,-180.0000001", {}},
      {"both out of range", "999,999", {}},
      {"refused pair eats the 25", "100,25,121", {}},
      {"refused pair eats the 200", "1,200,3", {}},
      {"later pairs still read", "100,25,121 24,120", {{24, 120}}},
      {"huge number", std::string(400, '9') + ",1 2,3", {{2, 3}}},
      {"leading zeros", "0025.5,000121", {{25.5, 121}}},
  });
}

// Words, emoji and brackets around a pair are ignored, but anything other than white space between
// a number and its comma breaks the pair.
TEST(ParseCoordList, TextAroundIsIgnored) {
  expect_cases({
      {"words and emoji",
       "📍 台北 101 (25.0340, 121.5645) 🚶 then [24.1477, 120.6736]!",
       {{25.034, 121.5645}, {24.1477, 120.6736}}},
      {"map link", "https://maps.example/?q=25.0478,121.5170&z=17", {{25.0478, 121.517}}},
      {"emoji between the numbers", "25😀,121", {}},
      {"label with digits before", "Stop 3: 25,121", {{25, 121}}},
  });
}

// Invalid UTF-8 bytes act like any other text that is not a number: a cut-off minus or comma is
// neither a sign nor a comma, and an overlong encoding of '0' is not a digit.
TEST(ParseCoordList, InvalidUtf8IsOrdinaryText) {
  expect_cases({
      {"stray bytes around",
       "\xFF"
       "25,\x80"
       "121",
       {}},
      {"stray bytes outside the pair",
       "\xFF"
       "25,121\x80",
       {{25, 121}}},
      {"overlong zero is no digit",
       "\xC0\xB0"
       "5,1",
       {{5, 1}}},
      {"cut-off minus is no sign",
       "\xE2\x88"
       "25,121",
       {{25, 121}}},
      {"cut-off full-width comma",
       "25\xEF\xBC"
       "121",
       {}},
      {"surrogate form",
       "\xED\xA0\x80"
       "1,2",
       {{1, 2}}},
      {"lone lead byte at the end", "1,2\xE2", {{1, 2}}},
  });
}

TEST(NormalizeMinus, ReplacesTheOtherSignsOnly) {
  // Exactly four characters become the ASCII hyphen: the minus sign U+2212, the en dash, the em
  // dash and the full-width hyphen-minus; other dashes and '+' stay.
  EXPECT_EQ(_normalize_minus("−1 –2 —3 －4 -5"), "-1 -2 -3 -4 -5");
  EXPECT_EQ(_normalize_minus("‐ ‑ ‒ ― ⁻ ﹣ +"), "‐ ‑ ‒ ― ⁻ ﹣ +");  // other dashes stay
  EXPECT_EQ(_normalize_minus("台北 −25"), "台北 -25");
  // A truncated minus followed by a stray byte is copied byte for byte, and the complete minus
  // after it is still replaced.
  EXPECT_EQ(_normalize_minus("\xE2\x88\xFF\xE2\x88\x92"), "\xE2\x88\xFF-");
  EXPECT_EQ(_normalize_minus(""), "");
}

Pairs deduped(const std::vector<Coordinates>& points, double tolerance) {
  Pairs out;
  for (const Coordinates& c : dedupe_adjacent(points, tolerance)) out.emplace_back(c.lat, c.lng);
  return out;
}

// Each point is compared with the last point kept, not with its direct predecessor: in the drift
// case 0.6e-7 merges into 0, but 1.2e-7 is then measured from 0 and kept. With tolerance 0.5,
// (1.75, 1.75) lies close to (1.5, 1.5) and is dropped.
TEST(DedupeAdjacent, DropsOnlyAdjacentRepeatsWithinTolerance) {
  const double t = DEFAULT_DEDUPE_TOLERANCE;
  EXPECT_EQ(deduped({{1, 2}, {1, 2}, {1, 2}}, t), (Pairs{{1, 2}}));
  EXPECT_EQ(deduped({{1, 2}, {3, 4}, {1, 2}}, t), (Pairs{{1, 2}, {3, 4}, {1, 2}}));
  EXPECT_EQ(deduped({{1, 2}, {1 + 0.5e-7, 2 - 0.5e-7}}, t), (Pairs{{1, 2}}));
  // One coordinate moving far enough is a new point.
  EXPECT_EQ(deduped({{1, 2}, {1, 2 + 2e-7}}, t), (Pairs{{1, 2}, {1, 2 + 2e-7}}));
  EXPECT_EQ(deduped({{1, 2}, {1 + 2e-7, 2}}, t), (Pairs{{1, 2}, {1 + 2e-7, 2}}));
  // Compared with the last point kept, so slow drift is not swallowed.
  EXPECT_EQ(deduped({{0, 0}, {0.6e-7, 0}, {1.2e-7, 0}}, t), (Pairs{{0, 0}, {1.2e-7, 0}}));
  // A difference equal to the tolerance is not a repeat.
  EXPECT_EQ(deduped({{1, 1}, {1.5, 1.5}, {1.75, 1.75}}, 0.5), (Pairs{{1, 1}, {1.5, 1.5}}));
  EXPECT_EQ(deduped({}, t), Pairs{});
  // The four parsed lines keep three points: only the second 25,121 directly repeats its
  // neighbour, while the last one follows 24,120.
  EXPECT_EQ(dedupe_adjacent(parse_coord_list("25,121\n25,121\n24,120\n25,121")).size(), 3u);
}

}  // namespace
}  // namespace tarvolo
