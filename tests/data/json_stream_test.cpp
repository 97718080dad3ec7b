#include "data/json_stream.h"

#include <gtest/gtest.h>

#include <sstream>

#include "data/runtime_data_fixture.h"
#include "data/stream_validation.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;
using Mode = JsonKeepRule::Mode;

JsonKeepRule rule(Mode mode, const char* name = "") { return JsonKeepRule(mode, name); }

bool reads(const std::string& text, const JsonKeepRule& r) {
  std::istringstream in(text);
  try {
    (void)read_pruned_json(in, r);
    return true;
  } catch (const JsonStreamError&) {
    return false;
  }
}

Json pruned(const std::string& text, const JsonKeepRule& r) {
  std::istringstream in(text);
  return read_pruned_json(in, r);
}

// Whatever is kept or dropped, the text is accepted exactly when nlohmann's
// parser accepts it.
TEST(JsonStream, AcceptsWhatTheParserAccepts) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"{}", true},
      {"[1]\n\t\r ", true},
      {"", false},
      {"  ", false},
      {"\xEF\xBB\xBF{}", true},
      {"\xEF\xBB{}", false},
      {"{} x", false},
      {std::string("{} \0x", 5), true},
      {std::string("\0{}", 3), false},
      {std::string("[1\0]", 4), false},
      {"{}{}", false},
      {"/*c*/{}", false},
      {"[1,]", false},
      {"[1 2]", false},
      {"[", false},
      {"[[[]]", false},
      {"[}", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({"a":1 "b":2})", false},
      {R"({a:1})", false},
      {R"({"\u0000":{"b":[{}, []]}})", true},
      {"[01]", false},
      {"[-]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[+1]", false},
      {"[1e]", false},
      {"[-0.5e+3, 0, -0, 1E2]", true},
      {"[1e400]", false},
      {"[-1e400]", false},
      {"[1e-400]", true},
      {"[123456789012345678901234567890]", true},
      {"[" + std::string(400, '9') + "]", false},
      {"[tru]", false},
      {"[nul]", false},
      {"[null, true, false]", true},
      {R"(["\u00e9\/\b\f\n\r\t\"\\"])", true},
      {R"(["\ud83d\ude00"])", true},
      {R"(["\ud83d"])", false},
      {R"(["\ude00"])", false},
      {R"(["\ud83d\u0041"])", false},
      {R"(["\u12G4"])", false},
      {R"(["\x"])", false},
      {"[\"\t\"]", false},
      {"[\"\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC\xF4\x8F\xBF\xBF\"]", true},
      {"[\"\xC0\xAF\"]", false},
      {"[\"\xE0\x80\x80\"]", false},
      {"[\"\xED\xA0\x80\"]", false},
      {"[\"\xF4\x90\x80\x80\"]", false},
      {"[\"\xF5\x80\x80\x80\"]", false},
      {"[\"\xC3\"]", false},
      {"[\"\x80\"]", false},
      {"[\xC3\xA9]", false},
      {"[\"abc", false},
      {std::string(100000, '[') + std::string(100000, ']'), true},
      {std::string(100000, '[') + std::string(99999, ']'), false},
  };
  JsonKeepRule whole = rule(Mode::whole);
  JsonKeepRule shape = rule(Mode::members);
  JsonKeepRule every_member = rule(Mode::members);
  every_member.others.push_back(rule(Mode::whole));
  JsonKeepRule elements = rule(Mode::elements);
  elements.on_element = [](Json&&) {};
  JsonKeepRule inner_dropped = rule(Mode::members);
  JsonKeepRule inner_kept = rule(Mode::members);
  inner_kept.members.push_back(rule(Mode::whole, "k"));
  for (const auto& c : cases) {
    ASSERT_EQ(!Json::parse(c.text, nullptr, false).is_discarded(), c.valid) << c.text;
    for (const JsonKeepRule* r : {&whole, &shape, &every_member, &elements})
      EXPECT_EQ(reads(c.text, *r), c.valid) << c.text;
    if (c.text.rfind('[', 0) == 0) {
      // The same value where a member is dropped and where it is kept.
      const std::string wrapped = "{\"k\": " + c.text + "}";
      EXPECT_EQ(reads(wrapped, inner_dropped), c.valid) << wrapped;
      EXPECT_EQ(reads(wrapped, inner_kept), c.valid) << wrapped;
    }
  }
}

TEST(JsonStream, KeepsOnlyWhatTheRuleNames) {
  const std::string text = R"({"keep": {"a": 1}, "drop": [1, {"x": "y"}], "shape": {"deep": 1},
    "list": [{"n": 1}, {"n": 2}], "keep": [3], "scalar": "long text", "nested": {"x": {"a": 1,
    "b": 2}, "y": 5}})";
  JsonKeepRule r = rule(Mode::members);
  r.members.push_back(rule(Mode::whole, "keep"));
  r.members.push_back(rule(Mode::members, "shape"));
  JsonKeepRule list = rule(Mode::elements, "list");
  int starts = 0;
  std::vector<Json> seen;
  list.on_start = [&] { ++starts; };
  list.on_element = [&](Json&& e) { seen.push_back(std::move(e)); };
  r.members.push_back(list);
  r.members.push_back(rule(Mode::members, "scalar"));
  JsonKeepRule nested = rule(Mode::members, "nested");
  JsonKeepRule only_a = rule(Mode::members);
  only_a.members.push_back(rule(Mode::whole, "a"));
  nested.others.push_back(only_a);
  r.members.push_back(nested);

  // A repeated key keeps its first place and its last value, as the parser does.
  EXPECT_EQ(pruned(text, r).dump(),
            R"({"keep":[3],"shape":{},"list":[],"scalar":"","nested":{"x":{"a":1},"y":0}})");
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(Json(seen).dump(), R"([{"n":1},{"n":2}])");
}

TEST(JsonStream, ReadsAcrossItsBufferBoundary) {
  // Two-byte characters from an odd offset put one across the 64 KiB boundary.
  std::string text = "[ \"";
  for (int i = 0; i < 40000; ++i) text += "\xC3\xA9";
  text += "\"]";
  JsonKeepRule whole = rule(Mode::whole);
  EXPECT_EQ(pruned(text, whole), Json::parse(text));
  EXPECT_TRUE(reads(text, rule(Mode::members)));
  text[65536] = 'x';  // a continuation byte just past the boundary
  EXPECT_FALSE(reads(text, rule(Mode::members)));
  EXPECT_FALSE(reads(text, whole));
}

// Documents whose layout matters only to a reader that streams: the same
// messages as the parsed tree gives.
TEST(JsonStream, RuntimeFilesGiveTheTreeMessages) {
  const std::string airports = test::sample_airports(3).dump();
  const std::string body = airports.substr(1, airports.size() - 2);  // members without braces
  Json bad_row = test::sample_airports(3);
  bad_row["airports"][1]["lat"] = 95;
  const std::string bad_rows = bad_row.dump();
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"airports.json", airports},
      {"airports.json", R"({"airports": "x", )" + body + "}"},
      {"airports.json", "{" + body + R"(, "airports": "x"})"},
      {"airports.json", "{" + body + R"(, "airports": [], "padding": [1, {"x": ""}]})"},
      {"airports.json", "{" + body + R"(, "airportCount": 2})"},
      {"airports.json", bad_rows},
      {"airports.json", bad_rows.substr(0, bad_rows.size() - 1) + R"(, "airportCount": 9})"},
      {"airports.json", "3"},
      {"airports.json", "[]"},
      {"poi_tags.json", test::sample_poi_tags().dump()},
      {"poi_tags.json", R"({"schemaVersion": 2, "postcard": [], "decor": {}})"},
      {"city_walk_areas.json", R"({"a": [], "": {}})"},
      {"dice_cities.json", R"({"cities": [1, 2]})"},
      {"dice_cities.json", R"("text")"},
      {"theme_parks.json", "[]"},
  };
  for (const auto& [name, text] : docs) {
    std::string tree;
    try {
      validate_runtime_data_payload(name, Json::parse(text));
    } catch (const DataUpdateError& e) {
      tree = e.what();
    }
    EXPECT_EQ(test::streamed_failure(name, text), tree) << name << ": " << text.substr(0, 120);
  }
  EXPECT_EQ(test::streamed_failure("airports.json", airports + "x"),
            "airports.json 不是有效的 UTF-8 JSON。");
  EXPECT_EQ(test::streamed_failure("theme_parks.json", R"({"a": [1e999]})"),
            "theme_parks.json 不是有效的 UTF-8 JSON。");
}

}  // namespace
}  // namespace tarvolo
