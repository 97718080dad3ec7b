#include "api/request_parsing.h"

#include <gtest/gtest.h>

namespace tarvolo::api {
namespace {

std::string coordinate_error(const Json& lat, const Json& lng) {
  try {
    (void)_parse_coordinates(&lat, &lng);
    return "";
  } catch (const InvalidInput& e) {
    return e.what();
  }
}

TEST(ParseCoordinates, AcceptedForms) {
  const std::pair<Json, double> cases[] = {
      {25.0, 25.0}, {Json("25.0"), 25.0}, {Json(" -33.5 "), -33.5}, {Json("1e1"), 10.0},
      {true, 1.0},  {false, 0.0},         {Json(".5"), 0.5},        {Json("+7."), 7.0},
      {90, 90.0},   {Json(-90), -90.0},   {Json("\t12\n"), 12.0}};
  for (const auto& [value, expected] : cases) {
    Json lng = 121.5;
    auto c = _parse_coordinates(&value, &lng);
    EXPECT_DOUBLE_EQ(c.lat, expected) << value.dump();
    EXPECT_DOUBLE_EQ(c.lng, 121.5);
  }
  Json lat = 0, lng = Json("-180");
  EXPECT_DOUBLE_EQ(_parse_coordinates(&lat, &lng).lng, -180.0);
}

TEST(ParseCoordinates, RefusedInOrder) {
  const std::string invalid = "需要有效的經緯度。";
  const std::string infinite = "經緯度必須是有限數值。";
  const std::string range = "座標超出有效範圍。";
  const std::tuple<Json, Json, std::string> cases[] = {{Json("abc"), 121, invalid},
                                                       {nullptr, 121, invalid},
                                                       {Json(""), 121, invalid},
                                                       {Json("1,5"), 121, invalid},
                                                       {Json::array(), 121, invalid},
                                                       {Json::object(), 121, invalid},
                                                       {Json("0x10"), 121, invalid},
                                                       {Json("1e"), 121, invalid},
                                                       {Json("nan"), Json("abc"), invalid},
                                                       {Json("nan"), 121, infinite},
                                                       {Json("-inf"), 121, infinite},
                                                       {Json("Infinity"), 121, infinite},
                                                       {Json("1e999"), 121, infinite},
                                                       {Json("nan"), 500, infinite},
                                                       {90.0001, 121, range},
                                                       {-91, 0, range},
                                                       {0, 180.5, range}};
  for (const auto& [lat, lng, expected] : cases)
    EXPECT_EQ(coordinate_error(lat, lng), expected) << lat.dump() << ", " << lng.dump();
  EXPECT_THROW((void)_parse_coordinates(nullptr, nullptr), InvalidInput);
}

std::string walk_error(const Json& data) {
  try {
    (void)_parse_walk_request(data);
    return "";
  } catch (const InvalidInput& e) {
    return e.what();
  }
}

Json points(std::size_t n) {
  Json list = Json::array();
  for (std::size_t i = 0; i < n; ++i) list.push_back({{"lat", 25.0}, {"lng", 121.0}});
  return list;
}

TEST(ParseWalkRequest, Defaults) {
  Json data{{"points", Json::array({{{"lat", "25"}, {"lng", 121}, {"label", "a"}},
                                    {{"lat", 25.1}, {"lng", 121.1}}})}};
  WalkRequest r = _parse_walk_request(data);
  ASSERT_EQ(r.points.size(), 2u);
  EXPECT_DOUBLE_EQ(r.points[0].lat, 25.0);
  EXPECT_DOUBLE_EQ(r.speed, DEFAULT_WALK_SPEED_MPS);
  EXPECT_FALSE(r.loop);
  data["speed"] = "0.3";
  data["loop"] = true;
  r = _parse_walk_request(data);
  EXPECT_DOUBLE_EQ(r.speed, 0.3);
  EXPECT_TRUE(r.loop);
  data["speed"] = 30;
  EXPECT_DOUBLE_EQ(_parse_walk_request(data).speed, 30.0);
  EXPECT_EQ(_parse_walk_request({{"points", points(MAX_WALK_POINTS)}}).points.size(),
            MAX_WALK_POINTS);
}

TEST(ParseWalkRequest, RefusedInOrder) {
  Json bad_third = points(3);
  bad_third[2]["lat"] = 100;
  Json not_object = points(3);
  not_object[1] = Json::array({25, 121});
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "至少需要 2 個路徑點。"},
      {{{"points", "25,121"}}, "points 必須是座標陣列。"},
      {{{"points", nullptr}}, "points 必須是座標陣列。"},
      {{{"points", points(1)}}, "至少需要 2 個路徑點。"},
      {{{"points", points(MAX_WALK_POINTS + 1)}}, "單次最多 50,000 個路徑點。"},
      {{{"points", not_object}}, "第 2 個路徑點格式錯誤。"},
      {{{"points", bad_third}}, "第 3 個路徑點無效：座標超出有效範圍。"},
      {{{"points", points(2)}, {"speed", "fast"}}, "速度必須是有效數值。"},
      {{{"points", points(2)}, {"speed", nullptr}}, "速度必須是有效數值。"},
      {{{"points", points(2)}, {"speed", 0.29}}, "速度必須介於 0.3 到 30 m/s。"},
      {{{"points", points(2)}, {"speed", "nan"}}, "速度必須介於 0.3 到 30 m/s。"},
      {{{"points", points(2)}, {"speed", 30.01}}, "速度必須介於 0.3 到 30 m/s。"},
      {{{"points", points(2)}, {"loop", "true"}}, "loop 必須是 boolean。"},
      {{{"points", points(2)}, {"loop", 1}}, "loop 必須是 boolean。"},
      {{{"points", bad_third}, {"speed", 0}}, "第 3 個路徑點無效：座標超出有效範圍。"},
  };
  for (const auto& [data, expected] : cases)
    EXPECT_EQ(walk_error(data), expected) << data.dump().substr(0, 120);
}

}  // namespace
}  // namespace tarvolo::api
