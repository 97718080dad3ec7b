// Where a request ends, before any handler runs; and the limited JSON reader.

#include "api/request_framing.h"

#include <gtest/gtest.h>

#include <string>

#include "api/request_json.h"

namespace tarvolo::api {
namespace {

using Status = RequestFramer::Status;
using Json = nlohmann::ordered_json;

RequestFramer::Result frame_all(const std::string& bytes, FramingLimits limits = {}) {
  RequestFramer framer(limits);
  return framer.advance(bytes);
}

TEST(RequestFramerTest, Verdicts) {
  FramingLimits small;
  small.max_head = 200;
  small.max_body = 10;
  small.max_chunk_overhead = 20;
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    Status status;
    std::size_t size;  // request size when complete
    int refusal;
  };
  const Case cases[] = {
      {"no body", get + "GET /next", Status::complete, get.size(), 0},
      {"head not ended", "GET / HTTP/1.1\r\nHost: x\r\n", Status::need_more, 0, 0},
      {"bare LF lines do not end it", "GET / HTTP/1.1\nHost: x\n\n", Status::need_more, 0, 0},
      {"length", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcXYZ", Status::complete, 41, 0},
      {"length incomplete", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab", Status::need_more, 0,
       0},
      {"length above limit", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", Status::refused, 0,
       413},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       Status::refused, 0, 400},
      {"chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\n\r\nNEXT",
       Status::complete, 64, 0},
      {"chunked above limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\n", Status::refused,
       0, 413},
      {"chunk size of too many digits",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(40, '0') + "1\r\n",
       Status::refused, 0, 400},
      {"chunk data not followed by CRLF",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\naXX", Status::refused, 0, 400},
      {"gzip", "POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx",
       Status::refused, 0, 415},
      {"gzip without a body", "GET / HTTP/1.1\r\nContent-Encoding: gzip\r\n\r\n", Status::complete,
       42, 0},
      {"identity coding",
       "POST / HTTP/1.1\r\nContent-Encoding: identity\r\nContent-Length: 1\r\n\r\nx",
       Status::complete, 67, 0},
      {"same length twice", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       Status::complete, 58, 0},
      {"head above limit", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n",
       Status::head_too_large, 0, 431},
  };
  for (const auto& tc : cases) {
    const auto r = frame_all(tc.bytes, small);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    if (tc.status == Status::complete) {
      EXPECT_EQ(r.size, tc.size) << tc.name;
    }
    EXPECT_EQ(r.refusal, tc.refusal) << tc.name;
  }
}

TEST(RequestFramerTest, ByteByByteMatchesWhole) {
  const std::string request =
      "POST /api/x HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n";
  RequestFramer framer;
  RequestFramer::Result r;
  bool asked_to_continue = false;
  for (std::size_t n = 1; n <= request.size(); ++n) {
    r = framer.advance(std::string_view(request).substr(0, n));
    asked_to_continue |= r.wants_continue;
    if (n < request.size()) {
      ASSERT_EQ(r.status, Status::need_more) << n;
    }
  }
  EXPECT_EQ(r.status, Status::complete);
  EXPECT_EQ(r.size, request.size());
  EXPECT_TRUE(asked_to_continue);
}

TEST(RequestJsonTest, SameValueAsTheLibraryParser) {
  const std::string text =
      R"({"b":1,"a":[true,null,-2,18446744073709551615,1.5e3,"台北"],"b":{"x":{}},"c":[[]],"k0":0,"k1":1,)"
      R"("k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k3":"again"})";
  const ParsedJsonBody parsed = parse_json_body(text);
  ASSERT_EQ(parsed.problem, JsonBodyProblem::none);
  const Json expected = Json::parse(text);
  EXPECT_EQ(parsed.value, expected);
  EXPECT_EQ(parsed.value.dump(), expected.dump());  // same member order
}

TEST(RequestJsonTest, LimitsAndSyntax) {
  auto deep = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto keys = [](int count) {
    std::string s = "{";
    for (int i = 0; i < count; ++i) s += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return s + "}";
  };
  const std::pair<std::string, JsonBodyProblem> cases[] = {
      {deep(MAX_JSON_DEPTH), JsonBodyProblem::none},
      {deep(MAX_JSON_DEPTH + 1), JsonBodyProblem::too_deep},
      {deep(100000), JsonBodyProblem::too_deep},
      {keys(MAX_JSON_OBJECT_KEYS), JsonBodyProblem::none},
      {keys(MAX_JSON_OBJECT_KEYS + 1), JsonBodyProblem::too_many_keys},
      {"[" + keys(10) + "," + keys(MAX_JSON_OBJECT_KEYS + 1) + "]", JsonBodyProblem::too_many_keys},
      {"{\"a\":1} x", JsonBodyProblem::syntax},
      {"{\"a\":\"\xff\"}", JsonBodyProblem::syntax},
      {"", JsonBodyProblem::syntax},
  };
  for (const auto& [text, problem] : cases) {
    const ParsedJsonBody parsed = parse_json_body(text);
    EXPECT_EQ(parsed.problem, problem) << text.substr(0, 80);
    if (problem != JsonBodyProblem::none) {
      EXPECT_TRUE(parsed.value.is_null());
    }
  }
  // Repeating a key does not count it twice.
  EXPECT_EQ(
      parse_json_body("{" + std::string("\"a\":1,") + std::string(2000, ' ') + "\"a\":2}").problem,
      JsonBodyProblem::none);
}

}  // namespace
}  // namespace tarvolo::api
