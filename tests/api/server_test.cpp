// Real HTTP against the API frame on a loopback port.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "api/app.h"
#include "api/local_guard.h"
#include "shell/startup.h"

namespace tarvolo::api {
namespace {

// One app is shared by the whole suite. It is bound to a free loopback port and served on its own
// thread, and the test-only endpoints are added before serving starts.
class ApiServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite owns the raw pointer and deletes it in TearDownTestSuite.
    app_ = ApiApp::load().release();
    // Endpoints that exist only to exercise the frame.
    app_->server().Post("/api/test/strict",
                        [](const httplib::Request& req, httplib::Response& res) {
                          // Echoes the body as parsed by the strict reader, so its status and
                          // result can be compared with the lenient one.
                          send_json(res, Json{{"success", true}, {"data", read_json_strict(req)}});
                        });
    app_->server().Post("/api/test/lenient",
                        [](const httplib::Request& req, httplib::Response& res) {
                          send_json(res, Json{{"success", true}, {"data", read_json_lenient(req)}});
                        });
    app_->server().Get("/api/test/throw", [](const httplib::Request&, httplib::Response&) {
      throw std::logic_error("endpoint bug");
    });
    app_->server().Get("/api/test/invalid", [](const httplib::Request&, httplib::Response&) {
      throw InvalidInput("需要有效的經緯度。");
    });
    port_ = app_->server().bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    server_thread_ = new std::thread([] { app_->serve(); });
    while (!app_->server().is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  static void TearDownTestSuite() {
    // Stop must come first so serve() returns and join can finish; the app is deleted only after
    // its thread has ended.
    app_->stop();
    server_thread_->join();
    delete server_thread_;
    delete app_;
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(std::chrono::seconds(5));
    c.set_read_timeout(std::chrono::seconds(10));
    c.set_tcp_nodelay(true);
    return c;
  }

  // Adds the session cookie that API paths require, built from the app's token.
  httplib::Headers with_cookie(httplib::Headers extra = {}) {
    extra.emplace("Cookie", std::string(LOCAL_API_COOKIE) + "=" + app_->token());
    return extra;
  }

  // The same five headers are expected on pages, API answers, 403s, 404s, 405s, 413s and 500s.
  static void expect_security_headers(const httplib::Result& res) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store, max-age=0");
    EXPECT_EQ(res->get_header_value("Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  }

  // Throws if the body is not JSON, which fails the test.
  static Json body_json(const httplib::Result& res) { return Json::parse(res->body); }

  static ApiApp* app_;
  static int port_;
  static std::thread* server_thread_;
};

ApiApp* ApiServerTest::app_ = nullptr;
int ApiServerTest::port_ = 0;
std::thread* ApiServerTest::server_thread_ = nullptr;

TEST_F(ApiServerTest, PageSetsSessionCookie) {
  auto c = client();
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("<html"), std::string::npos);
  const std::string cookie = res->get_header_value("Set-Cookie");
  // The cookie carries HttpOnly, Path=/ and SameSite=Strict but neither Secure nor Expires, so it
  // lasts only for the browser session.
  EXPECT_EQ(cookie, std::string(LOCAL_API_COOKIE) + "=" + app_->token() +
                        "; HttpOnly; Path=/; SameSite=Strict");
  EXPECT_EQ(app_->token().size(), 43u);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(cookie.find("Expires"), std::string::npos);
  expect_security_headers(res);

  auto css = c.Get("/design-system.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->get_header_value("Content-Type").rfind("text/css", 0), 0u);
}

TEST_F(ApiServerTest, HealthNeedsNoCookieApiDoes) {
  auto c = client();
  // The health check needs no cookie, while /api/env without one is refused with the session
  // message.
  auto health = c.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(body_json(health), Json({{"ok", true}}));
  expect_security_headers(health);

  auto refused = c.Get("/api/env");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(body_json(refused), Json({{"success", false}, {"error", GUARD_SESSION_MESSAGE}}));
  expect_security_headers(refused);

  auto env = c.Get("/api/env", with_cookie());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->status, 200);
  const Json data = body_json(env);
  EXPECT_EQ(data["success"], true);
  EXPECT_EQ(data["platform"], "desktop");
  EXPECT_EQ(data["desktop_platform"], "linux");
  EXPECT_EQ(data["version"], "2.3.17");
  EXPECT_EQ(data["mock_ready"], false);
  // The page takes the walk speeds from here instead of keeping its own copy.
  EXPECT_EQ(data["min_walk_speed_mps"], 0.3);
  EXPECT_EQ(data["max_walk_speed_mps"], 30.0);
  EXPECT_EQ(data["default_walk_speed_mps"], 5.0);
}

TEST_F(ApiServerTest, DesktopStatusKeysInOrder) {
  auto c = client();
  auto res = c.Get("/api/desktop/status", with_cookie());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const Json data = body_json(res);
  std::vector<std::string> keys;
  // The key order matters because ordered_json keeps insertion order.
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"success",
                                             "app_name",
                                             "app_version",
                                             "platform",
                                             "platform_name",
                                             "platform_version",
                                             "architecture",
                                             "supported_platform",
                                             "packaged",
                                             "device_services_version",
                                             "userspace_ios_tunnel",
                                             "user_data_dir"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(data["app_name"], "Tarvolo");
  EXPECT_EQ(data["supported_platform"], false);
  EXPECT_EQ(data["packaged"], false);
  EXPECT_EQ(data["userspace_ios_tunnel"], true);
}

TEST_F(ApiServerTest, HostileHostAndOriginRefused) {
  auto c = client();
  // A foreign Host is refused even on the health check, which needs no cookie.
  auto bad_host = c.Get("/healthz", {{"Host", "evil.example"}});
  ASSERT_TRUE(bad_host);
  EXPECT_EQ(bad_host->status, 403);
  EXPECT_EQ(body_json(bad_host)["error"], GUARD_HOST_MESSAGE);
  expect_security_headers(bad_host);

  // An IPv6 loopback Host is refused too.
  auto ipv6 = c.Get("/", {{"Host", "[::1]:" + std::to_string(port_)}});
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->status, 403);

  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // An Origin of "null" is refused even with a valid cookie.
  auto null_origin = c.Get("/api/env", with_cookie({{"Origin", "null"}}));
  ASSERT_TRUE(null_origin);
  EXPECT_EQ(null_origin->status, 403);
  EXPECT_EQ(body_json(null_origin)["error"], GUARD_ORIGIN_MESSAGE);

  auto own_origin = c.Get("/api/env", with_cookie({{"Origin", "http://" + host}}));
  ASSERT_TRUE(own_origin);
  EXPECT_EQ(own_origin->status, 200);

  // Only the exact host string passes, so localhost on the same port is refused.
  auto other_name =
      c.Get("/api/env", with_cookie({{"Origin", "http://localhost:" + std::to_string(port_)}}));
  ASSERT_TRUE(other_name);
  EXPECT_EQ(other_name->status, 403);
}

TEST_F(ApiServerTest, StandardErrorsCarryHeaders) {
  auto c = client();
  auto missing = c.Get("/api/nothing-here", with_cookie());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  expect_security_headers(missing);

  // A wrong method gives 405 with an Allow header listing GET.
  auto wrong_method = c.Post("/api/env", with_cookie(), "{}", "application/json");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_NE(wrong_method->get_header_value("Allow").find("GET"), std::string::npos);
  expect_security_headers(wrong_method);

  // An unknown path still meets the guard first.
  auto guarded = c.Get("/api/nothing-here");
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, 403);

  // An exception thrown in a handler becomes a 500, and the server keeps answering afterwards.
  auto crash = c.Get("/api/test/throw", with_cookie());
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->status, 500);
  expect_security_headers(crash);
  auto after = c.Get("/healthz");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);

  // InvalidInput becomes a 400 carrying its message.
  auto invalid = c.Get("/api/test/invalid", with_cookie());
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->status, 400);
  EXPECT_EQ(body_json(invalid), Json({{"success", false}, {"error", "需要有效的經緯度。"}}));
}

TEST_F(ApiServerTest, OversizedBodyIs413) {
  auto c = client();
  // One byte over 8 MiB gets 413.
  std::string big(8 * 1024 * 1024 + 1, ' ');
  auto res = c.Post("/api/test/lenient", with_cookie(), big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  expect_security_headers(res);

  // "{}" plus 8 MiB minus 2 spaces is exactly 8 MiB, and it is accepted.
  std::string fits(8 * 1024 * 1024 - 2, ' ');
  fits = "{}" + fits;
  auto ok = c.Post("/api/test/strict", with_cookie(), fits, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ApiServerTest, StrictAndLenientBodies) {
  auto c = client();
  struct Case {
    std::string body;
    int strict_status;
    Json lenient;
  };
  // Both readers turn null into an empty object. Empty, malformed, array and invalid-UTF-8 bodies
  // get 400 from the strict reader, while the lenient reader returns an empty object with 200.
  const Case cases[] = {
      {"{\"a\": 1}", 200, {{"a", 1}}},
      {"null", 200, Json::object()},
      {"", 400, Json::object()},
      {"{not json", 400, Json::object()},
      {"[1,2]", 400, Json::object()},
      {"{\"a\": \"\xff\xfe\"}", 400, Json::object()},  // invalid UTF-8
      {"{\"a\": \"台北\"}", 200, {{"a", "台北"}}},
  };
  for (const auto& tc : cases) {
    auto strict = c.Post("/api/test/strict", with_cookie(), tc.body, "application/json");
    ASSERT_TRUE(strict);
    EXPECT_EQ(strict->status, tc.strict_status) << tc.body;
    if (tc.strict_status == 200) {
      EXPECT_EQ(body_json(strict)["data"], tc.lenient) << tc.body;
    }
    auto lenient = c.Post("/api/test/lenient", with_cookie(), tc.body, "application/json");
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->status, 200) << tc.body;
    EXPECT_EQ(body_json(lenient)["data"], tc.lenient) << tc.body;
  }
}

TEST_F(ApiServerTest, StaticFilesStayInsideTheFolder) {
  auto c = client();
  auto script = c.Get("/static/js/main.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_NE(script->get_header_value("Content-Type").find("javascript"), std::string::npos);
  expect_security_headers(script);
  // Paths using "..", encoded dots or slashes, or a double slash must neither succeed nor return
  // the page.
  for (const char* path : {"/static/../templates/index.html", "/static/%2e%2e/templates/index.html",
                           "/static/..%2f..%2fCMakeLists.txt",
                           "/static/js/../../templates/index.html", "/static//etc/passwd"}) {
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_NE(res->status, 200) << path;
    EXPECT_EQ(res->body.find("<html"), std::string::npos) << path;
  }
}

TEST_F(ApiServerTest, ManyConcurrentClients) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // 24 threads each send 20 keep-alive requests, and all 480 must return 200.
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&] {
      auto c = client();
      c.set_keep_alive(true);
      for (int i = 0; i < 20; ++i) {
        auto res = c.Get("/api/env", with_cookie());
        if (res && res->status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 24 * 20);
}

}  // namespace
}  // namespace tarvolo::api
