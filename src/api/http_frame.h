#pragma once
// The HTTP frame every endpoint group plugs into: guard, headers, limits,
// body reads, envelopes and the route table.

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "api/request_parsing.h"

namespace tarvolo::api {

inline constexpr std::size_t REQUEST_BODY_LIMIT = 8 * 1024 * 1024;

// A body the server refuses with its own 400 (not an envelope).
class MalformedBody : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An answer that ends the handler early with an envelope.
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, std::string message)
      : std::runtime_error(std::move(message)), status(status) {}
  int status;
};

// Missing body, invalid JSON, JSON null or a non-object all read as {}.
[[nodiscard]] Json read_json_lenient(const httplib::Request& req);
// Invalid JSON (or a non-object) throws MalformedBody; JSON null reads as {}.
[[nodiscard]] Json read_json_strict(const httplib::Request& req);

void send_json(httplib::Response& res, const Json& body, int status = 200);
// {"success": false, "error": message}
void send_error(httplib::Response& res, int status, const std::string& message);

// Registers handlers and remembers each path's methods, so that a known path
// asked with another method gets 405 instead of 404.
class Router {
 public:
  explicit Router(httplib::Server& server) : server_(server) {}
  void get(const std::string& pattern, httplib::Server::Handler handler);
  void post(const std::string& pattern, httplib::Server::Handler handler);
  void del(const std::string& pattern, httplib::Server::Handler handler);
  // Comma-separated methods accepted on this path, empty when unknown.
  [[nodiscard]] std::string allowed_methods(const std::string& path) const;
  [[nodiscard]] httplib::Server& server() { return server_; }

 private:
  struct Entry {
    std::string method;
    std::string pattern;
    std::regex regex;
  };
  void remember(const std::string& method, const std::string& pattern);
  httplib::Server& server_;
  std::vector<Entry> entries_;
};

// Guard, security headers, limits and error answers.
void configure_server(httplib::Server& server, const Router& router, std::string token);

}  // namespace tarvolo::api
