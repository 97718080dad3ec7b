#include "common/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "common/dev_settings.h"
#include "fakes/https_server.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = https_.server();
    s.Get("/hello", [this](const httplib::Request& req, httplib::Response& res) {
      seen_user_agent_ = req.get_header_value("User-Agent");
      seen_accept_ = req.get_header_value("Accept");
      res.set_content("{\"ok\":true}", "application/json");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(300000, 'x'), "application/octet-stream");
    });
    // Unknown length: the cap must hold while the body streams.
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t, httplib::DataSink& sink) {
                                         const std::string piece(100000, 'y');
                                         return sink.write(piece.data(), piece.size());
                                       });
    });
    s.Get("/to-hello", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(https_.url("/hello"));
    });
    s.Get("/to-localhost", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(https_.url("/hello", "localhost"));
    });
    s.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(https_.port()) + "/hello");
    });
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // Steady but slow: longer in total than the time-out, never stalling that long.
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      auto sent = std::make_shared<int>(0);
      res.set_chunked_content_provider("text/plain", [sent](size_t, httplib::DataSink& sink) {
        if (*sent == 6) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(300ms);
        ++*sent;
        return sink.write("abc", 3);
      });
    });
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/plain", [this](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) return sink.write("start", 5);
            std::unique_lock lock(stall_mutex_);
            stall_cv_.wait_for(lock, 10s, [this] { return release_stall_; });
            return false;
          });
    });
    https_.start();
    client_ = make_http_client(test::test_authority().ca_cert);
  }

  void TearDown() override {
    {
      std::lock_guard lock(stall_mutex_);
      release_stall_ = true;
    }
    stall_cv_.notify_all();
    https_.stop();
  }

  HttpRequest request(const std::string& path) {
    HttpRequest r;
    r.url = https_.url(path);
    r.headers = {{"Accept", "application/json"}, {"User-Agent", "TarvoloDesktop/2"}};
    r.timeout = 2s;
    return r;
  }

  test::HttpsServer https_;
  std::shared_ptr<HttpClient> client_;
  std::string seen_user_agent_, seen_accept_;
  std::mutex stall_mutex_;
  std::condition_variable stall_cv_;
  bool release_stall_ = false;
};

TEST_F(HttpClientTest, VerifiedGetSendsTheCallersHeaders) {
  HttpResponseInfo info;
  EXPECT_EQ(http_fetch_text(*client_, request("/hello"), &info), "{\"ok\":true}");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.final_url, https_.url("/hello"));
  EXPECT_EQ(info.content_length, 11u);
  EXPECT_EQ(seen_user_agent_, "TarvoloDesktop/2");
  EXPECT_EQ(seen_accept_, "application/json");

  HttpRequest post = request("/echo");
  post.post_body = "{\"a\":1}";
  EXPECT_EQ(http_fetch_text(*client_, post), "{\"a\":1}");
}

TEST_F(HttpClientTest, RefusesServersTheStoreDoesNotVouchFor) {
  for (auto client :
       {make_http_client(std::nullopt), make_http_client(test::test_authority().other_ca_cert)}) {
    EXPECT_THROW((void)http_fetch_text(*client, request("/hello")), HttpError);
  }
  auto unreadable = make_http_client(std::filesystem::path("/nonexistent/ca.pem"));
  try {
    (void)http_fetch_text(*unreadable, request("/hello"));
    FAIL() << "an unreadable bundle fails";
  } catch (const HttpError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/ca.pem"), std::string::npos) << e.what();
  }
  HttpRequest plain = request("/hello");
  plain.url = "http://127.0.0.1:" + std::to_string(https_.port()) + "/hello";
  EXPECT_THROW((void)http_fetch_text(*client_, plain), HttpError);
}

TEST_F(HttpClientTest, FailedStatusIsAnError) {
  try {
    (void)http_fetch_text(*client_, request("/missing"));
    FAIL();
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
  }
}

struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(HttpClientTest, RedirectsAreCheckedBeforeTheyAreFollowed) {
  std::vector<std::string> checked;
  HttpRequest r = request("/to-hello");
  r.check_redirect = [&](const std::string& url) { checked.push_back(url); };
  HttpResponseInfo info;
  EXPECT_EQ(http_fetch_text(*client_, r, &info), "{\"ok\":true}");
  EXPECT_EQ(info.final_url, https_.url("/hello"));
  EXPECT_EQ(checked, std::vector<std::string>{https_.url("/hello")});

  // The caller's rule refuses the target: its own error, and the target is never asked.
  seen_user_agent_.clear();
  r = request("/to-localhost");
  r.check_redirect = [](const std::string& url) {
    if (url.find("localhost") != std::string::npos) throw Refused("untrusted " + url);
  };
  EXPECT_THROW((void)http_fetch_text(*client_, r), Refused);
  EXPECT_EQ(seen_user_agent_, "");

  // Plain http is never followed, with or without a rule.
  EXPECT_THROW((void)http_fetch_text(*client_, request("/to-http")), HttpError);
  EXPECT_EQ(seen_user_agent_, "");
  EXPECT_THROW((void)http_fetch_text(*client_, request("/loop")), HttpError);
}

TEST_F(HttpClientTest, BodyCapHoldsWhileStreaming) {
  HttpRequest r = request("/big");
  r.max_body_bytes = 300000;
  EXPECT_EQ(http_fetch_text(*client_, r).size(), 300000u);
  r.max_body_bytes = 299999;  // announced too large: refused before the body
  std::size_t delivered = 0;
  EXPECT_THROW(client_->fetch(r, [&](std::string_view p) { delivered += p.size(); }),
               HttpBodyLimitError);
  EXPECT_EQ(delivered, 0u);

  r = request("/endless");
  r.max_body_bytes = 250000;
  r.chunk_bytes = 65536;
  std::size_t largest = 0;
  delivered = 0;
  EXPECT_THROW(client_->fetch(r,
                              [&](std::string_view p) {
                                delivered += p.size();
                                largest = std::max(largest, p.size());
                              }),
               HttpBodyLimitError);
  EXPECT_LE(delivered, 250000u);
  EXPECT_LE(largest, 65536u);

  // A sink's own exception ends the transfer and reaches the caller as it is.
  EXPECT_THROW(
      client_->fetch(request("/endless"), [](std::string_view) { throw Refused("enough"); }),
      Refused);
}

TEST_F(HttpClientTest, TimeOutBoundsStallsNotTheWholeTransfer) {
  HttpRequest r = request("/slow");
  r.timeout = 1s;  // the body takes about 1.8 s in all
  EXPECT_EQ(http_fetch_text(*client_, r), "abcabcabcabcabcabc");

  r = request("/stall");
  r.timeout = 1s;
  std::string got;
  EXPECT_THROW(client_->fetch(r, [&](std::string_view p) { got.append(p); }), HttpError);
  EXPECT_EQ(got, "start");
}

TEST(DevRunSettings, OnlyDevelopmentRunsReadTheEnvironment) {
  const std::map<std::string, std::string> env = {
      {DEV_TRUSTED_HOSTS_ENV, " 127.0.0.1, LocalHost ,,"},
      {DEV_CA_FILE_ENV, "/tmp/ca.pem"},
      {DEV_DATA_PUBLIC_KEY_FILE_ENV, "/tmp/key.pem"},
      {DEV_GEOCLUE_BUS_ENV, " unix:path=/tmp/bus "},
      {DEV_UPDATE_TARGET_ENV, " MacOS/ARM64 "}};
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const DevRunSettings dev = dev_run_settings_for(false, lookup);
  EXPECT_EQ(dev.trusted_hosts, (std::vector<std::string>{"127.0.0.1", "localhost"}));
  EXPECT_EQ(dev.ca_file, std::filesystem::path("/tmp/ca.pem"));
  EXPECT_EQ(dev.data_public_key_file, std::filesystem::path("/tmp/key.pem"));
  EXPECT_EQ(dev.geoclue_bus, "unix:path=/tmp/bus");
  EXPECT_EQ(dev.update_target, "macos/arm64");

  const DevRunSettings packaged = dev_run_settings_for(true, lookup);
  EXPECT_TRUE(packaged.trusted_hosts.empty());
  EXPECT_FALSE(packaged.ca_file);
  EXPECT_FALSE(packaged.data_public_key_file);
  EXPECT_FALSE(packaged.geoclue_bus);
  EXPECT_FALSE(packaged.update_target);

  const DevRunSettings none = dev_run_settings_for(false, [](const char*) { return std::nullopt; });
  EXPECT_TRUE(none.trusted_hosts.empty());
  EXPECT_FALSE(none.ca_file);
}

}  // namespace
}  // namespace tarvolo
