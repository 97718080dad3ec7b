/*
 * Pure checks behind the local guard. The Host name and the peer address must both be loopback.
 * Paths under /api/ also need the session cookie to equal the token. An Origin, when sent, must be
 * an http loopback origin naming the same host and port as Host. The helpers trim, lower-case, and
 * pull cookies and hostnames out of header text.
 */
#include "api/local_guard.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

namespace tarvolo::api {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host part of a URL's authority, lower case, brackets of IPv6 removed.
std::string url_hostname(std::string_view netloc) {
  auto at = netloc.rfind('@');
  if (at != std::string_view::npos) netloc.remove_prefix(at + 1);
  if (!netloc.empty() && netloc.front() == '[') {
    auto close = netloc.find(']');
    return lower(
        netloc.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return lower(netloc.substr(0, netloc.find(':')));
}

}  // namespace

// Trailing dots are removed, so "localhost." counts. Any 127.x.x.x IPv4 address is loopback; for
// IPv6, only ::1 is.
bool is_loopback_host(std::string_view host) {
  std::string name = lower(trim(host));
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Pairs without '=' are skipped, and the first pair whose trimmed name matches wins. One pair of
// surrounding double quotes is removed from the value.
std::optional<std::string> find_cookie(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view pair = trim(header.substr(0, semi));
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name) {
      std::string_view value = trim(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

// Unequal lengths return at once. Otherwise CRYPTO_memcmp compares every byte, taking the same
// time wherever the first difference lies.
bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> protect_local_control_api(const GuardRequest& request,
                                                     std::string_view token) {
  const std::string_view host_name = request.host.substr(0, request.host.find(':'));
  if (!is_loopback_host(host_name) || (request.peer != "127.0.0.1" && request.peer != "::1"))
    return std::string(GUARD_HOST_MESSAGE);

  // Paths outside /api/ need only the loopback checks: no cookie and no Origin test.
  if (request.path.substr(0, 5) != "/api/") return std::nullopt;

  // An empty cookie or an empty token is refused outright, so two empty values never count as a
  // match.
  if (!request.session_cookie || request.session_cookie->empty() || token.empty() ||
      !constant_time_equals(*request.session_cookie, token))
    return std::string(GUARD_SESSION_MESSAGE);

  if (!request.origin.empty()) {
    std::string_view origin = request.origin;
    auto sep = origin.find("://");
    bool ok = false;
    if (sep != std::string_view::npos && lower(origin.substr(0, sep)) == "http") {
      std::string_view rest = origin.substr(sep + 3);
      std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
      ok = is_loopback_host(url_hostname(netloc)) && lower(netloc) == lower(request.host);
    }
    if (!ok) return std::string(GUARD_ORIGIN_MESSAGE);
  }
  return std::nullopt;
}

}  // namespace tarvolo::api
