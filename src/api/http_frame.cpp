/*
 * Implements the frame shared by the endpoints: body parsing into a JSON object, lenient or
 * strict. It also holds the JSON envelope helpers and a Router that registers each handler with
 * httplib while keeping a compiled pattern list for 405 answers. configure_server installs the
 * guard as the pre-routing step, maps exceptions to answers, fills empty error bodies, and adds
 * the security headers to both routed and error answers.
 */
#include "api/http_frame.h"

#include <cstdio>

#include "api/local_guard.h"
#include "api/local_server.h"
#include "api/request_json.h"
#include "common/text.h"

namespace tarvolo::api {
namespace {

// Body text for error answers that have none; any status not listed gets "Error".
const char* reason_text(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 500:
      return "Internal Server Error";
    default:
      return "Error";
  }
}

void add_local_security_headers(httplib::Response& res) {
  for (const auto& [name, value] : SECURITY_HEADERS) res.set_header(name, value);
}

// Joins every Cookie header with "; ", so that find_cookie sees one list, just as if the client
// had sent a single header.
std::string cookie_header(const httplib::Request& req) {
  std::string all;
  for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    if (!all.empty()) all += "; ";
    all += req.get_header_value("Cookie", i);
  }
  return all;
}

// Depth and key-count limits throw ApiError 400 in both modes. An empty body, a syntax error or a
// non-object throws MalformedBody only when strict, else reads as {}. JSON null reads as {} in
// both.
Json parse_body(const httplib::Request& req, bool strict) {
  if (req.body.empty()) {
    if (strict) throw MalformedBody("empty body");
    return Json::object();
  }
  ParsedJsonBody parsed = parse_json_body(req.body);
  switch (parsed.problem) {
    case JsonBodyProblem::none:
      break;
    case JsonBodyProblem::too_deep:
      throw ApiError(400, "請求內容的巢狀層數超過 " + std::to_string(MAX_JSON_DEPTH) + " 層。");
    case JsonBodyProblem::too_many_keys:
      throw ApiError(
          400, "請求內容的單一物件欄位超過 " + std::to_string(MAX_JSON_OBJECT_KEYS) + " 個。");
    case JsonBodyProblem::syntax:
      if (strict) throw MalformedBody("body is not JSON");
      return Json::object();
  }
  Json data = std::move(parsed.value);
  if (data.is_null()) return Json::object();
  if (!data.is_object()) {
    if (strict) throw MalformedBody("body is not a JSON object");
    return Json::object();
  }
  return data;
}

}  // namespace

Json read_json_lenient(const httplib::Request& req) { return parse_body(req, false); }
Json read_json_strict(const httplib::Request& req) { return parse_body(req, true); }

void send_json(httplib::Response& res, const Json& body, int status) {
  res.status = status;
  // The replace handler turns invalid UTF-8 in strings into replacement characters instead of
  // throwing during dump. ensure_ascii is off, so other non-ASCII text is written as is.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, Json{{"success", false}, {"error", message}}, status);
}

void Router::remember(const std::string& method, const std::string& pattern) {
  // Each pattern is compiled once here, and allowed_methods matches paths against these stored
  // regexes.
  entries_.push_back({method, pattern, std::regex(pattern)});
}

void Router::get(const std::string& pattern, httplib::Server::Handler handler) {
  remember("GET", pattern);
  server_.Get(pattern, std::move(handler));
}

void Router::post(const std::string& pattern, httplib::Server::Handler handler) {
  remember("POST", pattern);
  server_.Post(pattern, std::move(handler));
}

void Router::del(const std::string& pattern, httplib::Server::Handler handler) {
  remember("DELETE", pattern);
  server_.Delete(pattern, std::move(handler));
}

// For entries GET and POST on the same matching pattern, the answer is "GET, HEAD, POST, OPTIONS".
// The find skips a method already listed when several patterns match the path.
std::string Router::allowed_methods(const std::string& path) const {
  std::string out;
  for (const auto& e : entries_) {
    if (!std::regex_match(path, e.regex)) continue;
    if (out.find(e.method) != std::string::npos) continue;
    if (!out.empty()) out += ", ";
    out += e.method;
    if (e.method == "GET") out += ", HEAD";
  }
  if (!out.empty()) out += ", OPTIONS";
  return out;
}

void configure_server(httplib::Server& server, const Router& router, std::string token) {
  // The connection front holds bodies to the same limit however they are framed.
  server.set_payload_max_length(REQUEST_BODY_LIMIT);
  server.set_tcp_nodelay(true);

  // This replaces the pre-routing handler set by LocalHttpServer's constructor, so it repeats the
  // front's refusal check. The guard runs first, so a foreign host gets 403 even for a body the
  // front refused.
  server.set_pre_routing_handler(
      [token = std::move(token)](const httplib::Request& req, httplib::Response& res) {
        const std::string host = req.get_header_value("Host");
        const std::string origin = req.get_header_value("Origin");
        GuardRequest guard{host, req.remote_addr, req.path,
                           find_cookie(cookie_header(req), LOCAL_API_COOKIE), origin};
        if (auto refusal = protect_local_control_api(guard, token)) {
          send_error(res, 403, *refusal);
          return httplib::Server::HandlerResponse::Handled;
        }
        // A body the connection front would not take (too large, compressed,
        // framed two ways): the server's own error answer.
        if (const int status = front_refusal_status()) {
          res.status = status;
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });

  // ApiError keeps its own status in an envelope, and InvalidInput becomes a 400 envelope.
  // MalformedBody gets a plain 400. Anything else is logged with control characters escaped and
  // answered with a plain 500.
  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
        try {
          std::rethrow_exception(error);
        } catch (const ApiError& e) {
          send_error(res, e.status, e.what());
        } catch (const InvalidInput& e) {
          send_error(res, 400, e.what());
        } catch (const MalformedBody&) {
          res.status = 400;
          res.set_content("Bad Request", "text/plain; charset=utf-8");
        } catch (const std::exception& e) {
          std::fprintf(stderr, "  ❌ %s %s: %s\n", escape_control_characters(req.method).c_str(),
                       escape_control_characters(req.path).c_str(),
                       escape_control_characters(e.what()).c_str());
          res.status = 500;
          res.set_content("Internal Server Error", "text/plain; charset=utf-8");
        } catch (...) {
          std::fprintf(stderr, "  ❌ %s %s: unknown error\n",
                       escape_control_characters(req.method).c_str(),
                       escape_control_characters(req.path).c_str());
          res.status = 500;
          res.set_content("Internal Server Error", "text/plain; charset=utf-8");
        }
      });

  // Runs for every answer of status 400 and above, the server's own included.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [&router](const httplib::Request& req, httplib::Response& res) {
        // Only empty bodies are replaced, so envelopes written by send_error pass through
        // unchanged. A 404 on a path some route matches becomes a 405 with an Allow list.
        if (res.body.empty()) {
          if (res.status == 404) {
            const std::string allowed = router.allowed_methods(req.path);
            if (!allowed.empty()) {
              res.status = 405;
              res.set_header("Allow", allowed);
            }
          }
          res.set_content(reason_text(res.status), "text/plain; charset=utf-8");
        }
        add_local_security_headers(res);
        return httplib::Server::HandlerResponse::Handled;
      }));

  // Routed answers get the security headers here; error answers get them in the error handler
  // above.
  server.set_post_routing_handler(
      [](const httplib::Request&, httplib::Response& res) { add_local_security_headers(res); });
}

}  // namespace tarvolo::api
