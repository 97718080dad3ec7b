#pragma once
// One HTTPS client for the services Tarvolo talks to (runtime data, desktop
// updates, POIs). TLS is always verified; only https is spoken, also after a
// redirect; time-outs bound the connection set-up and every stall, never the
// whole transfer; bodies are streamed to a sink and capped while they arrive.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvolo {

// A transfer that failed: connection, TLS, time-out, bad redirect, HTTP
// status. The message is the platform's own description, for a component to
// put inside its user-facing message.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The final response's status was not 2xx.
class HttpStatusError : public HttpError {
 public:
  explicit HttpStatusError(long status)
      : HttpError("HTTP " + std::to_string(status)), status_(status) {}
  [[nodiscard]] long status() const { return status_; }

 private:
  long status_;
};

// The body grew past HttpRequest::max_body_bytes (or announced a larger size).
class HttpBodyLimitError : public HttpError {
 public:
  using HttpError::HttpError;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string url;                          // https only
  HttpHeaders headers;                      // e.g. Accept, User-Agent, Content-Type
  std::optional<std::string> post_body;     // set: a POST with this body; else a GET
  std::chrono::milliseconds timeout{8000};  // connection set-up, and each wait for data
  std::optional<std::uint64_t> max_body_bytes;
  // Called with every redirect target before it is contacted (so also with the
  // final address of a redirected request); throws the caller's own error to
  // refuse it. Empty: any https address is followed.
  std::function<void(const std::string& url)> check_redirect;
  int max_redirects = 5;
  // Bounds the whole exchange as well (none: only set-up and stalls are bounded).
  std::optional<std::chrono::milliseconds> total_timeout;
  // true: a final non-2xx answer is delivered like any other (status in the
  // response info, body to the sink) instead of throwing HttpStatusError.
  bool deliver_error_status = false;
  std::size_t chunk_bytes = 65536;  // largest piece handed to the sink
};

struct HttpResponseInfo {
  long status = 0;
  std::string final_url;
  std::optional<std::uint64_t> content_length;  // as announced, when it was
};

// Receives the body piece by piece. Whatever a callback throws ends the
// transfer and reaches the caller unchanged.
using HttpBodySink = std::function<void(std::string_view piece)>;
// Sees the final (2xx, or any with deliver_error_status) response once, before its first body byte.
using HttpResponseCheck = std::function<void(const HttpResponseInfo& response)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Performs the request, following redirects. Throws HttpError (or a
  // subclass) on failure, or what a callback or check_redirect threw.
  virtual HttpResponseInfo fetch(const HttpRequest& request, const HttpBodySink& sink,
                                 const HttpResponseCheck& on_response = {}) = 0;
};

// The whole body in memory: only for small answers (set max_body_bytes).
[[nodiscard]] std::string http_fetch_text(HttpClient& client, const HttpRequest& request,
                                          HttpResponseInfo* info = nullptr);

// libcurl, verifying against the system's certificate store plus, in a
// development run only, the PEM bundle named by TARVOLO_DEV_CA_FILE.
[[nodiscard]] std::shared_ptr<HttpClient> make_http_client();
// The same with an explicit extra PEM bundle (none: the system's store only).
[[nodiscard]] std::shared_ptr<HttpClient> make_http_client(
    std::optional<std::filesystem::path> extra_ca_file);

}  // namespace tarvolo
