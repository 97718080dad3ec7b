#include "api/request_parsing.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "api/messages.h"
#include "common/json_values.h"
#include "common/numbers.h"

namespace tarvolo::api {

std::optional<double> to_number(const Json* value) { return json_number(value); }

const Json* member(const Json& object, const char* key) { return json_member(object, key); }

Coordinates _parse_coordinates(const Json* lat_value, const Json* lng_value) {
  auto lat = to_number(lat_value);
  auto lng = to_number(lng_value);
  if (!lat || !lng) throw InvalidInput("需要有效的經緯度。");
  if (!std::isfinite(*lat) || !std::isfinite(*lng)) throw InvalidInput("經緯度必須是有限數值。");
  if (*lat < -90 || *lat > 90 || *lng < -180 || *lng > 180)
    throw InvalidInput(COORDINATES_OUT_OF_RANGE);
  return {*lat, *lng};
}

WalkRequest _parse_walk_request(const Json& data) {
  static const Json EMPTY_ARRAY = Json::array();
  const Json* points = member(data, "points");
  if (!points) points = &EMPTY_ARRAY;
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
    if (!value) throw InvalidInput(SPEED_NOT_A_NUMBER);
    request.speed = *value;
  }
  if (!std::isfinite(request.speed) || request.speed < MIN_WALK_SPEED_MPS ||
      request.speed > MAX_WALK_SPEED_MPS)
    throw InvalidInput(SPEED_OUT_OF_RANGE);

  if (const Json* loop = member(data, "loop")) {
    if (!loop->is_boolean()) throw InvalidInput("loop 必須是 boolean。");
    request.loop = loop->get<bool>();
  }
  return request;
}

}  // namespace tarvolo::api
