#pragma once
// The local-access guard and the headers every answer carries. Pure functions
// so the rules can be tested without a socket.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvolo::api {

inline constexpr const char* LOCAL_API_COOKIE = "tarvolo_local_session";

inline constexpr const char* GUARD_HOST_MESSAGE = "只允許本機存取 Tarvolo。";
inline constexpr const char* GUARD_SESSION_MESSAGE = "本機工作階段無效，請重新開啟 Tarvolo。";
inline constexpr const char* GUARD_ORIGIN_MESSAGE = "已拒絕跨網站控制請求。";

struct GuardRequest {
  std::string_view host;  // Host header ("" when absent)
  std::string_view peer;  // remote address
  std::string_view path;
  std::optional<std::string> session_cookie;  // value of the session cookie, if sent
  std::string_view origin;                    // Origin header ("" when absent)
};

// Returns the refusal message, or nothing when the request may go on.
[[nodiscard]] std::optional<std::string> protect_local_control_api(const GuardRequest& request,
                                                                   std::string_view token);

// Whether a host name (port already removed) names this machine.
[[nodiscard]] bool is_loopback_host(std::string_view host);

// Value of one cookie from Cookie header text; nothing when it is absent.
[[nodiscard]] std::optional<std::string> find_cookie(std::string_view cookie_header,
                                                     std::string_view name);

[[nodiscard]] bool constant_time_equals(std::string_view a, std::string_view b);

inline constexpr std::pair<const char*, const char*> SECURITY_HEADERS[] = {
    {"Cache-Control", "no-store, max-age=0"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
};

}  // namespace tarvolo::api
