#include "api/local_guard.h"

#include <gtest/gtest.h>

namespace tarvolo::api {
namespace {

constexpr const char* TOKEN = "tok-123";

struct GuardCase {
  const char* name;
  const char* host;
  const char* peer;
  const char* path;
  std::optional<std::string> cookie;
  const char* origin;
  const char* expected;  // nullptr: passes
};

TEST(LocalGuard, Table) {
  const GuardCase cases[] = {
      {"localhost with port", "localhost:8080", "127.0.0.1", "/api/env", TOKEN, "", nullptr},
      {"upper case with trailing dot", "LOCALHOST.:8080", "127.0.0.1", "/api/env", TOKEN, "",
       nullptr},
      {"other loopback address", "127.0.0.2:8080", "127.0.0.1", "/api/env", TOKEN, "", nullptr},
      {"blanks around host", "  localhost :8080", "::1", "/api/env", TOKEN, "", nullptr},
      {"foreign host", "evil.example:8080", "127.0.0.1", "/", std::nullopt, "", GUARD_HOST_MESSAGE},
      {"rebinding name", "localhost.evil.example", "127.0.0.1", "/", std::nullopt, "",
       GUARD_HOST_MESSAGE},
      {"bracketed IPv6", "[::1]:8080", "127.0.0.1", "/healthz", std::nullopt, "",
       GUARD_HOST_MESSAGE},
      {"missing host", "", "127.0.0.1", "/", std::nullopt, "", GUARD_HOST_MESSAGE},
      {"private address", "192.168.1.2:8080", "127.0.0.1", "/", std::nullopt, "",
       GUARD_HOST_MESSAGE},
      {"non-loopback peer", "localhost:8080", "10.0.0.5", "/", std::nullopt, "",
       GUARD_HOST_MESSAGE},
      {"mapped peer", "localhost:8080", "::ffff:127.0.0.1", "/", std::nullopt, "",
       GUARD_HOST_MESSAGE},
      {"page without cookie", "127.0.0.1:8080", "127.0.0.1", "/", std::nullopt, "", nullptr},
      {"health without cookie", "127.0.0.1:8080", "127.0.0.1", "/healthz", std::nullopt, "",
       nullptr},
      {"static without cookie", "127.0.0.1:8080", "127.0.0.1", "/static/js/main.js", std::nullopt,
       "", nullptr},
      {"api without cookie", "127.0.0.1:8080", "127.0.0.1", "/api/env", std::nullopt, "",
       GUARD_SESSION_MESSAGE},
      {"api empty cookie", "127.0.0.1:8080", "127.0.0.1", "/api/env", "", "",
       GUARD_SESSION_MESSAGE},
      {"api forged cookie", "127.0.0.1:8080", "127.0.0.1", "/api/env", "tok-124", "",
       GUARD_SESSION_MESSAGE},
      {"api longer cookie", "127.0.0.1:8080", "127.0.0.1", "/api/env", "tok-1234", "",
       GUARD_SESSION_MESSAGE},
      {"own origin", "127.0.0.1:8080", "127.0.0.1", "/api/env", TOKEN, "http://127.0.0.1:8080",
       nullptr},
      {"own origin upper case", "localhost:8080", "127.0.0.1", "/api/env", TOKEN,
       "HTTP://LocalHost:8080", nullptr},
      {"origin null", "127.0.0.1:8080", "127.0.0.1", "/api/env", TOKEN, "null",
       GUARD_ORIGIN_MESSAGE},
      {"origin other name", "127.0.0.1:8080", "127.0.0.1", "/api/env", TOKEN,
       "http://localhost:8080", GUARD_ORIGIN_MESSAGE},
      {"origin other port", "127.0.0.1:8080", "127.0.0.1", "/api/env", TOKEN,
       "http://127.0.0.1:9090", GUARD_ORIGIN_MESSAGE},
      {"origin https", "127.0.0.1:8080", "127.0.0.1", "/api/env", TOKEN, "https://127.0.0.1:8080",
       GUARD_ORIGIN_MESSAGE},
      {"origin foreign", "127.0.0.1:8080", "127.0.0.1", "/api/env", TOKEN, "http://evil.example",
       GUARD_ORIGIN_MESSAGE},
      {"origin with user", "127.0.0.1:8080", "127.0.0.1", "/api/env", TOKEN,
       "http://x@127.0.0.1:8080", GUARD_ORIGIN_MESSAGE},
      {"origin checked only after cookie", "127.0.0.1:8080", "127.0.0.1", "/api/env", std::nullopt,
       "null", GUARD_SESSION_MESSAGE},
  };
  for (const auto& c : cases) {
    GuardRequest request{c.host, c.peer, c.path, c.cookie, c.origin};
    auto refusal = protect_local_control_api(request, TOKEN);
    if (c.expected)
      EXPECT_EQ(refusal, std::optional<std::string>(c.expected)) << c.name;
    else
      EXPECT_EQ(refusal, std::nullopt) << c.name;
  }
}

TEST(LocalGuard, CookieParsing) {
  EXPECT_EQ(find_cookie("a=1; tarvolo_local_session=xyz; b=2", LOCAL_API_COOKIE), "xyz");
  EXPECT_EQ(find_cookie("tarvolo_local_session=\"q\"", LOCAL_API_COOKIE), "q");
  EXPECT_EQ(find_cookie("xtarvolo_local_session=1", LOCAL_API_COOKIE), std::nullopt);
  EXPECT_EQ(find_cookie("", LOCAL_API_COOKIE), std::nullopt);
  EXPECT_EQ(find_cookie(";;=;tarvolo_local_session=", LOCAL_API_COOKIE), "");
}

TEST(LocalGuard, LoopbackHosts) {
  for (const char* host :
       {"localhost", "127.0.0.1", "127.255.255.254", "::1", "LOCALHOST..", "0:0::1"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host :
       {"", "128.0.0.1", "0.0.0.0", "127.1", "localhost1", "::2", "127.0.0.01", "[::1]"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

}  // namespace
}  // namespace tarvolo::api
