#include "api/request_parsing.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/numbers.h"

namespace tarvolo::api {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A decimal number with optional sign, fraction and exponent, or nan/inf/infinity.
std::optional<double> parse_decimal_text(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "nan")) return std::nan("");
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;

  size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  std::string text(s);
  errno = 0;
  double value = std::strtod(text.c_str(), nullptr);
  return value;  // overflow gives ±inf, which the finiteness check refuses
}

}  // namespace

std::optional<double> to_number(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return parse_decimal_text(value->get_ref<const std::string&>());
  return std::nullopt;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Coordinates _parse_coordinates(const Json* lat_value, const Json* lng_value) {
  auto lat = to_number(lat_value);
  auto lng = to_number(lng_value);
  if (!lat || !lng) throw InvalidInput("需要有效的經緯度。");
  if (!std::isfinite(*lat) || !std::isfinite(*lng)) throw InvalidInput("經緯度必須是有限數值。");
  if (*lat < -90 || *lat > 90 || *lng < -180 || *lng > 180) throw InvalidInput("座標超出有效範圍。");
  return {*lat, *lng};
}

WalkRequest _parse_walk_request(const Json& data) {
  static const Json kEmptyArray = Json::array();
  const Json* points = member(data, "points");
  if (!points) points = &kEmptyArray;
  if (!points->is_array()) throw InvalidInput("points 必須是座標陣列。");
  if (points->size() < 2) throw InvalidInput("至少需要 2 個路徑點。");
  if (points->size() > MAX_WALK_POINTS)
    throw InvalidInput("單次最多 " + format_thousands(MAX_WALK_POINTS) + " 個路徑點。");

  WalkRequest request;
  request.points.reserve(points->size());
  size_t n = 0;
  for (const Json& entry : *points) {
    ++n;
    if (!entry.is_object()) throw InvalidInput("第 " + std::to_string(n) + " 個路徑點格式錯誤。");
    try {
      request.points.push_back(_parse_coordinates(member(entry, "lat"), member(entry, "lng")));
    } catch (const InvalidInput& e) {
      throw InvalidInput("第 " + std::to_string(n) + " 個路徑點無效：" + e.what());
    }
  }

  if (const Json* speed = member(data, "speed")) {
    auto value = to_number(speed);
    if (!value) throw InvalidInput("速度必須是有效數值。");
    request.speed = *value;
  }
  if (!std::isfinite(request.speed) || request.speed < MIN_WALK_SPEED_MPS ||
      request.speed > MAX_WALK_SPEED_MPS)
    throw InvalidInput("速度必須介於 0.3 到 30 m/s。");

  if (const Json* loop = member(data, "loop")) {
    if (!loop->is_boolean()) throw InvalidInput("loop 必須是 boolean。");
    request.loop = loop->get<bool>();
  }
  return request;
}

std::string truncate_chars(const std::string& text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

}  // namespace tarvolo::api
