#include "common/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "common/dev_settings.h"

namespace tarvolo {
namespace {

// A redirect's own body is dropped; a server that streams one forever is cut off.
constexpr std::uint64_t MAX_REDIRECT_BODY_BYTES = 65536;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Idle transfer handles, kept so the next request reuses what they hold: open
// connections, TLS sessions and the loaded certificate store. Each handle goes
// back only to requests with the same trust settings (the extra authorities
// are part of its connections and its store); every option, verification
// included, is set afresh on each use.
class HandlePool {
 public:
  using Trust = std::optional<std::filesystem::path>;

  CURL* take(const Trust& trust) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->first != trust) continue;
        CURL* c = it->second;
        idle_.erase(it);
        return c;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* c, const Trust& trust) {
    curl_easy_reset(c);  // drops every option; keeps connections, sessions and the store
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < MAX_IDLE) {
        idle_.emplace_back(trust, c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }

 private:
  static constexpr std::size_t MAX_IDLE = 4;
  std::mutex mutex_;
  std::vector<std::pair<Trust, CURL*>> idle_;
};

// Lives for the whole process: handles may be given back during exit.
HandlePool& handle_pool() {
  static auto* pool = new HandlePool;
  return *pool;
}

class PooledHandle {
 public:
  explicit PooledHandle(const HandlePool::Trust& trust)
      : trust_(trust), curl_(handle_pool().take(trust)) {}
  ~PooledHandle() {
    if (curl_) handle_pool().give(curl_, trust_);
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  [[nodiscard]] CURL* get() const { return curl_; }

 private:
  const HandlePool::Trust& trust_;
  CURL* curl_;
};
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Adds the certificates of a PEM bundle to the store libcurl already filled
// with the system's authorities.
CURLcode add_extra_authorities(CURL*, void* ssl_ctx, void* user) {
  const auto* path = static_cast<const std::filesystem::path*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path->c_str(), "r"), &BIO_free);
  if (!bio || !store) return CURLE_SSL_CACERT_BADFILE;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    X509_free(cert);
    ++added;
  }
  ERR_clear_error();
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  const HttpBodySink* sink = nullptr;
  const HttpResponseCheck* on_response = nullptr;
  HttpResponseInfo info;
  bool redirecting = false;
  std::string redirect_to;
  bool started = false;
  std::uint64_t received = 0;
  std::exception_ptr failure;

  // Once per response, before its first body byte (or after an empty one).
  void begin() {
    started = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &info.status);
    char* redirect = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect);
    if (info.status >= 300 && info.status < 400 && redirect) {
      redirecting = true;
      return;
    }
    if ((info.status < 200 || info.status > 299) && !request->deliver_error_status)
      throw HttpStatusError(info.status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) info.content_length = static_cast<std::uint64_t>(length);
    if (request->max_body_bytes && info.content_length &&
        *info.content_length > *request->max_body_bytes)
      throw HttpBodyLimitError("response body larger than " +
                               std::to_string(*request->max_body_bytes) + " bytes");
    if (*on_response) (*on_response)(info);
  }

  void body(std::string_view piece) {
    received += piece.size();
    if (redirecting) {
      if (received > MAX_REDIRECT_BODY_BYTES) throw HttpError("redirect body too large");
      return;
    }
    if (request->max_body_bytes && received > *request->max_body_bytes)
      throw HttpBodyLimitError("response body larger than " +
                               std::to_string(*request->max_body_bytes) + " bytes");
    if (*sink) (*sink)(piece);
  }

  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
      if (!t->started) t->begin();
      t->body(std::string_view(data, size * n));
    } catch (...) {
      t->failure = std::current_exception();
      return 0;  // aborts the transfer
    }
    return size * n;
  }
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::optional<std::filesystem::path> extra_ca)
      : extra_ca_(std::move(extra_ca)) {
    global_init();
  }

  HttpResponseInfo fetch(const HttpRequest& request, const HttpBodySink& sink,
                         const HttpResponseCheck& on_response) override {
    std::string url = request.url;
    bool post = request.post_body.has_value();
    for (int hop = 0;; ++hop) {
      Transfer t = perform_once(url, post, request, sink, on_response);
      if (!t.redirecting) return t.info;
      if (hop >= request.max_redirects) throw HttpError("too many redirects");
      url = t.redirect_to;
      if (request.check_redirect) request.check_redirect(url);
      // 307 and 308 keep the method; the others turn a POST into a GET.
      if (t.info.status != 307 && t.info.status != 308) post = false;
    }
  }

 private:
  Transfer perform_once(const std::string& url, bool post, const HttpRequest& request,
                        const HttpBodySink& sink, const HttpResponseCheck& on_response) {
    const PooledHandle curl(extra_ca_);
    if (!curl.get()) throw HttpError("cannot start an HTTP transfer");
    CURL* c = curl.get();
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers)
      list = curl_slist_append(list, (name + ": " + value).c_str());
    HeaderList headers(list, &curl_slist_free_all);

    Transfer t;
    t.curl = c;
    t.request = &request;
    t.sink = &sink;
    t.on_response = &on_response;
    t.info.final_url = url;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, each target checked first
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The system's bundle file alone: libcurl caches a loaded store only when
    // no certificate directory is set, and Debian's directory holds the same
    // authorities as its bundle. Without this every connection parses them all.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    const long timeout_ms = std::max<long>(1, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // A stall: less than one byte a second for the whole time-out.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, (timeout_ms + 999) / 1000));
    if (request.total_timeout)
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                       std::max<long>(1, static_cast<long>(request.total_timeout->count())));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::max<std::size_t>(1024, request.chunk_bytes)));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (post) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.post_body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.post_body->data());
    }
    if (extra_ca_) {
      // The callback adds to the store, so a cached store keeps the extra
      // authorities; it is only ever reused by handles of the same trust.
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &add_extra_authorities);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<std::filesystem::path*>(&*extra_ca_));
    }

    const CURLcode rc = curl_easy_perform(c);
    if (t.failure) std::rethrow_exception(t.failure);
    if (rc != CURLE_OK) {
      if (rc == CURLE_SSL_CACERT_BADFILE && extra_ca_)
        throw HttpError("cannot read the CA bundle " + extra_ca_->string());
      throw HttpError(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    }
    if (!t.started) t.begin();  // an empty body still gets its checks
    if (t.redirecting) {
      char* target = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target);
      t.redirect_to = target ? target : "";
    }
    t.curl = nullptr;  // the handle goes back to the pool here
    return t;
  }

  const std::optional<std::filesystem::path> extra_ca_;
};

}  // namespace

std::string http_fetch_text(HttpClient& client, const HttpRequest& request,
                            HttpResponseInfo* info) {
  std::string body;
  HttpResponseInfo got = client.fetch(request, [&](std::string_view piece) { body.append(piece); });
  if (info) *info = std::move(got);
  return body;
}

std::shared_ptr<HttpClient> make_http_client() {
  return make_http_client(dev_run_settings().ca_file);
}

std::shared_ptr<HttpClient> make_http_client(std::optional<std::filesystem::path> extra_ca_file) {
  return std::make_shared<CurlHttpClient>(std::move(extra_ca_file));
}

}  // namespace tarvolo
