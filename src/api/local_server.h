#pragma once
// The HTTP server of the local API: cpp-httplib parses, routes and answers
// each request, and our own connection front owns the sockets. The front
// waits for every request's head and body on one thread (poll), with a time
// limit for the head and size limits however the body is framed, and only
// then hands the complete request to a thread of its own. So idle or slow
// connections hold no request thread, pipelined requests are answered in
// order, and no body beyond the limit is ever held.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "api/request_framing.h"

namespace tarvolo::api {

struct FrontSettings {
  // A request's head must arrive within this from its first byte (or from the
  // connection's start), its body within `body_timeout` after the head.
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds body_timeout{30000};
  // An idle keep-alive connection is closed after this.
  std::chrono::milliseconds keep_alive_timeout{5000};
  // A request thread waits this long for the next request of its connection
  // before handing the connection back to the front.
  std::chrono::milliseconds linger{2};
  // After a refusal the rest of a body is read and dropped for this long, so
  // the client sees the answer instead of a reset.
  std::chrono::milliseconds drain_time{2000};
  FramingLimits limits{};
  std::size_t max_request_threads = 64;
  std::size_t max_requests_per_connection = 1000;
  // Open connections kept at most; 0 derives it from the descriptor limit.
  // Beyond it the longest-waiting idle connections are closed.
  std::size_t max_connections = 0;
};

// The refusal the front decided for the request handled on this thread (0 when
// none); the guard answers first, then this status.
[[nodiscard]] int front_refusal_status();

class ConnectionFront;

class LocalHttpServer : public httplib::Server {
 public:
  explicit LocalHttpServer(FrontSettings settings = {});
  ~LocalHttpServer() override;
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // Takes effect at the next listen.
  void set_front_settings(const FrontSettings& settings) { settings_ = settings; }

 private:
  bool process_and_close_socket(socket_t sock) override;

  FrontSettings settings_;
  std::shared_ptr<ConnectionFront> front_;
};

}  // namespace tarvolo::api
