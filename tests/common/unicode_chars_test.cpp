#include "common/unicode_chars.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tarvolo {
namespace {

TEST(DecodeUtf8, WellFormedSequences) {
  const std::pair<std::string, char32_t> cases[] = {{"A", U'A'},
                                                    {"\xC2\xA0", 0xA0},
                                                    {"\xE2\x88\x92", 0x2212},
                                                    {"\xEF\xBC\x90", 0xFF10},
                                                    {"\xF0\x9F\x98\x80", 0x1F600},
                                                    {"\xF4\x8F\xBF\xBF", 0x10FFFF},
                                                    {"\xED\x9F\xBF", 0xD7FF},
                                                    {"\xEE\x80\x80", 0xE000},
                                                    {std::string(1, '\0'), 0}};
  for (const auto& [text, expected] : cases) {
    const DecodedChar c = decode_utf8_at(text, 0);
    EXPECT_EQ(c.code_point, expected) << text;
    EXPECT_EQ(c.length, text.size()) << text;
  }
}

TEST(DecodeUtf8, IllFormedBytesComeOneAtATime) {
  // Overlong '0', overlong and surrogate three-byte forms, beyond U+10FFFF,
  // stray continuation, cut-off sequences, bytes that never start one.
  const std::string cases[] = {"\xC0\xB0",
                               "\xC1\xBF",
                               "\xE0\x80\xB0",
                               "\xED\xA0\x80",
                               "\xF4\x90\x80\x80",
                               "\xF0\x80\x80\xB0",
                               "\x80",
                               "\xBF",
                               "\xE2\x88",
                               "\xF0\x9F\x98",
                               "\xE2"
                               "1"
                               "\x92",
                               "\xF5\x80\x80\x80",
                               "\xFE",
                               "\xFF"};
  for (const std::string& text : cases) {
    const DecodedChar c = decode_utf8_at(text, 0);
    EXPECT_EQ(c.code_point, INVALID_UTF8_UNIT) << testing::PrintToString(text);
    EXPECT_EQ(c.length, 1u);
  }
  // The character after a cut-off sequence is read whole.
  EXPECT_EQ(decode_utf8_at("\xE2\x88"
                           "5",
                           2)
                .code_point,
            U'5');
}

TEST(DecimalDigitValue, DigitsOfEveryScriptByValue) {
  const std::pair<char32_t, int> cases[] = {{U'0', 0},    {U'9', 9},    {0xFF10, 0},  {0xFF19, 9},
                                            {0x0663, 3},  {0x06F7, 7},  {0x0967, 1},  {0x0E59, 9},
                                            {0x1946, 0},  {0x1D7CE, 0}, {0x1D7FF, 9}, {0x1D7D8, 0},
                                            {0x116DA, 0}, {0x116E3, 9}, {0x10D49, 9}, {0x11DE5, 5},
                                            {0x1E5F1, 0}, {0x1E5FA, 9}, {0x1CCF4, 4}, {0x1FBF9, 9}};
  for (const auto& [c, value] : cases)
    EXPECT_EQ(decimal_digit_value(c), value) << std::hex << static_cast<std::uint32_t>(c);

  // Numbers that are not decimal digits: superscripts, circled, Roman, Chinese
  // zero, letters next to digit runs, full-width letters, invalid input.
  const char32_t others[] = {U'/',   U':',   0x00B2,  0x2070,   0x2460,           0x2160,
                             0x3007, 0x4E00, 0x1945,  0x1950,   0x1E5F0,          0x116E4,
                             0xFF1A, 0xFF21, 0x1D7CD, 0x110000, INVALID_UTF8_UNIT};
  for (char32_t c : others)
    EXPECT_EQ(decimal_digit_value(c), -1) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(DecimalDigitValue, TableHoldsTheWholeNdCategory) {
  // Unicode 17.0 has 77 runs of ten decimal digits.
  int digits = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) digits += decimal_digit_value(c) >= 0;
  EXPECT_EQ(digits, 770);
}

TEST(UnicodeWhiteSpace, ExactlyTheWhiteSpaceProperty) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces)
    EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  // Zero-width space, word joiner, BOM and the Mongolian vowel separator are
  // format characters; the information separators are not white space either.
  const char32_t others[] = {0x1C, 0x1F, 0x200B, 0x2060, 0xFEFF, 0x180E, U'x', INVALID_UTF8_UNIT};
  for (char32_t c : others)
    EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_unicode_white_space(c);
  EXPECT_EQ(count, 25);
}

TEST(BlankUnicode, OnlyWhiteSpaceIsBlank) {
  struct Row {
    const char* text;
    bool blank;
  };
  const Row rows[] = {
      {"", true},
      {" \t\r\n", true},
      {"\u3000", true},               // ideographic (full-width) space
      {"\u00a0\u2028\u3000 ", true},  // no-break space, line separator
      {"\u3000a\u3000", false},
      {"\u200b", false},    // zero-width space is not white space
      {"\xe3\x80", false},  // a cut-off U+3000 is not blank
  };
  for (const Row& row : rows) EXPECT_EQ(is_blank_unicode(row.text), row.blank) << row.text;
}

}  // namespace
}  // namespace tarvolo
