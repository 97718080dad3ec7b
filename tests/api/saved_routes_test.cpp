// Saved-route and GPX-import endpoints over real HTTP.

#include <gtest/gtest.h>

#include <thread>

#include "api/api_fixture.h"

namespace tarvolo {
namespace {

using Json = nlohmann::ordered_json;

// Error returned with 500 whenever routes.json holds valid JSON that is not a list.
const char* const FORMAT = "已存路線格式錯誤，請備份後移除 routes.json。";

// Two points, the second with a string latitude; the keys in extra replace or add fields.
Json route_body(Json extra = Json::object()) {
  Json body = {
      {"name", "環島"},
      {"points", Json::parse(R"([{"lat":25,"lng":121,"label":"a"},{"lat":"25.5","lng":121.5}])")},
      {"speed", 3},
      {"loop", true}};
  for (auto& [k, v] : extra.items()) body[k] = v;
  return body;
}

// Latitudes step by 1e-5 and repeat every 1000 points, so large files reuse coordinates;
// std::to_string writes six decimals.
std::string gpx_with_points(std::size_t n) {
  std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="test" xmlns="http://www.topografix.com/GPX/1/1"><trk><name>Loop</name><trkseg>)";
  for (std::size_t i = 0; i < n; ++i)
    text += "<trkpt lat=\"" + std::to_string(25 + (i % 1000) * 1e-5) + "\" lon=\"121.5\"/>";
  return text + "</trkseg></trk></gpx>";
}

class SavedRoutesTest : public test::ApiFixture {
 protected:
  std::filesystem::path routes_file() const { return user_dir() / "routes.json"; }

  // A multipart upload built by hand, so hostile forms can be sent too.
  std::pair<int, Json> upload(const std::string& body, const std::string& boundary = "XyZ") {
    // A separate client with a 60 s read timeout for large uploads; the session cookie is needed
    // because the API refuses requests without it.
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(60));
    httplib::Headers headers{{"Cookie", std::string(api::LOCAL_API_COOKIE) + "=" + app_->token()}};
    auto res = c.Post("/api/gpx/import", headers, body,
                      ("multipart/form-data; boundary=" + boundary).c_str());
    // Status 0 means no response was received.
    if (!res) return {0, Json()};
    // Parses without throwing, so a body that is not JSON yields a discarded value instead of
    // aborting the test.
    return {res->status, Json::parse(res->body, nullptr, false)};
  }
  static std::string part(const std::string& field, const std::string& filename,
                          const std::string& content) {
    // The boundary is always XyZ; the filename attribute is left out when filename is empty.
    std::string p = "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"";
    if (!filename.empty()) p += "; filename=\"" + filename + "\"";
    return p + "\r\nContent-Type: application/gpx+xml\r\n\r\n" + content + "\r\n";
  }
  // Appends the closing boundary that ends the form.
  static std::string form(const std::string& parts) { return parts + "--XyZ--\r\n"; }

  // The import folder must be empty after every request.
  void expect_no_leftovers() {
    // The folder may not exist at all, which also counts as empty.
    if (std::filesystem::exists(user_dir() / "gpx")) {
      EXPECT_TRUE(test::list_dir(user_dir() / "gpx").empty());
    }
  }
};

TEST_F(SavedRoutesTest, SaveListLoadReplaceAndDelete) {
  auto [status, body] = call("GET", "/api/routes");
  EXPECT_EQ(status, 200);
  // Listing an empty store succeeds and does not create the file.
  EXPECT_EQ(body, Json::parse(R"({"success":true,"routes":[]})"));
  EXPECT_FALSE(std::filesystem::exists(routes_file()));

  std::tie(status, body) = call("POST", "/api/routes", route_body());
  ASSERT_EQ(status, 200) << body;
  const std::string first = body["id"];
  EXPECT_EQ(first.rfind("r_", 0), 0u);
  // Point labels are dropped, and "25.5" is stored as a number.
  EXPECT_EQ(body["routes"][0]["points"],
            Json::parse(R"([{"lat":25.0,"lng":121.0},{"lat":25.5,"lng":121.5}])"))
      << "labels are dropped, numbers read";
  EXPECT_EQ(body["routes"][0]["speed"], 3.0);
  EXPECT_EQ(body["routes"][0]["loop"], true);

  // A given id is kept, and the padded name is stored (trimming is checked in the next test).
  std::tie(status, body) =
      call("POST", "/api/routes", route_body({{"id", "abc"}, {"name", "  山路  "}}));
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["id"], "abc");
  const double ts = body["routes"][1]["ts"];
  // Saving under an existing id replaces that entry in place, so the count stays 2 and the
  // timestamp does not go back.
  std::tie(status, body) =
      call("POST", "/api/routes", route_body({{"id", "abc"}, {"name", "改名"}}));
  EXPECT_EQ(body["routes"].size(), 2u);
  EXPECT_EQ(body["routes"][1]["name"], "改名");
  EXPECT_GE(body["routes"][1]["ts"].get<double>(), ts);

  std::tie(status, body) = call("GET", "/api/routes/abc");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["route"]["name"], "改名");
  std::tie(status, body) = call("GET", "/api/routes/" + first);
  EXPECT_EQ(body["route"]["name"], "環島");

  // Delete answers with the remaining list.
  std::tie(status, body) = call("DELETE", "/api/routes/abc");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["routes"].size(), 1u);
  // Both a read and a second delete of the removed id give 404.
  for (const char* method : {"GET", "DELETE"}) {
    std::tie(status, body) = call(method, "/api/routes/abc");
    EXPECT_EQ(status, 404);
    EXPECT_EQ(body, Json::parse(R"({"success":false,"error":"route not found"})"));
  }
}

TEST_F(SavedRoutesTest, NamesAndRefusedRoutes) {
  const struct {
    Json name;
    std::string stored;
  } names[] = {
      {nullptr, "未命名路線"},
      {"", "未命名路線"},
      {"   ", ""},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"\u3000" + std::string(85, 'y') + " ", std::string(80, 'y')},
      {12.5, "12.5"},
  };
  for (const auto& n : names) {
    Json body = route_body();
    if (n.name.is_null())
      body.erase("name");
    else
      body["name"] = n.name;
    auto [status, answer] = call("POST", "/api/routes", body);
    ASSERT_EQ(status, 200) << n.name;
    EXPECT_EQ(answer["routes"].back()["name"], n.stored) << n.name;
  }
  // The refused saves below must leave the file byte for byte unchanged.
  const std::string before = test::read_text(routes_file());
  // Refused routes: a single point, a latitude of 95, speed 31 and a non-boolean loop.
  const Json refused[] = {
      route_body({{"points", Json::parse(R"([{"lat":25,"lng":121}])")}}),
      route_body({{"points", Json::parse(R"([{"lat":95,"lng":121},{"lat":25,"lng":121}])")}}),
      route_body({{"speed", 31}}),
      route_body({{"loop", "yes"}}),
  };
  for (const Json& body : refused) {
    auto [status, answer] = call("POST", "/api/routes", body);
    EXPECT_EQ(status, 400) << body;
    EXPECT_EQ(answer["success"], false);
  }
  EXPECT_EQ(test::read_text(routes_file()), before);
}

TEST_F(SavedRoutesTest, AStoreThatIsNotAListIsLeftAlone) {
  std::filesystem::create_directories(user_dir());
  const std::string object = R"({"my": "routes"})";
  test::write_text(routes_file(), object);
  // Every route operation, including a read or delete of one id, refuses a store that is an object
  // rather than a list.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/routes"},
                                                        {"POST", "/api/routes"},
                                                        {"GET", "/api/routes/x"},
                                                        {"DELETE", "/api/routes/x"}}) {
    auto [status, body] = call(method, path, method == "POST" ? route_body() : Json());
    EXPECT_EQ(status, 500) << method << path;
    EXPECT_EQ(body, Json({{"success", false}, {"error", FORMAT}}));
  }
  // The store is never rewritten.
  EXPECT_EQ(test::read_text(routes_file()), object);

  // Unparsable JSON gives a different message naming the file path, and the file is again left as
  // it was.
  test::write_text(routes_file(), "[{");
  auto [status, body] = call("POST", "/api/routes", route_body());
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body["error"], "無法讀取已存路線：" + routes_file().string());
  EXPECT_EQ(test::read_text(routes_file()), "[{");
}

TEST_F(SavedRoutesTest, ConcurrentSavesBothSurvive) {
  std::vector<std::thread> threads;
  // Four threads each save five distinct ids, 20 in all; every one must be present afterwards, so
  // concurrent saves do not drop each other's writes.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        call("POST", "/api/routes", route_body({{"id", std::to_string(t * 10 + i) + "x"}}));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(call("GET", "/api/routes").second["routes"].size(), 20u);
}

TEST_F(SavedRoutesTest, GpxImport) {
  // The upper-case .GPX extension is accepted.
  auto [status, body] = upload(form(part("file", "Ride.GPX", gpx_with_points(3))));
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["count"], 3);
  // Each point is labelled "GPX: " plus the track name.
  EXPECT_EQ(body["points"][0], Json::parse(R"({"lat":25.0,"lng":121.5,"label":"GPX: Loop"})"));
  expect_no_leftovers();

  // The full limit passes, one point more does not.
  std::tie(status, body) = upload(form(part("file", "big.gpx", gpx_with_points(50000))));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["count"], 50000);
  std::tie(status, body) = upload(form(part("file", "big.gpx", gpx_with_points(50001))));
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, Json::parse(R"({"success":false,"error":"GPX 最多 50,000 個座標點。"})"));
  expect_no_leftovers();
}

TEST_F(SavedRoutesTest, GpxImportRefusesBadUploads) {
  const std::string good = gpx_with_points(2);
  // 200000 opening tags that are never closed.
  const std::string nested = [] {
    std::string s = "<gpx>";
    for (int i = 0; i < 200000; ++i) s += "<a>";
    return s;
  }();
  // Errors in the form or the file name give 400. A file that yields no points gives 200 with
  // success false. Undeclared Latin-1 bytes fail to parse, and route points (rtept) are not read
  // as track points.
  const struct {
    const char* why;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"no file field", form(part("note", "", "hello")), 400, "未上傳檔案"},
      {"wrong field name", form(part("upload", "a.gpx", good)), 400, "未上傳檔案"},
      {"xml name", form(part("file", "a.xml", good)), 400, "僅支援 .gpx 檔案"},
      {"no file name", form(part("file", "", good)), 400, "僅支援 .gpx 檔案"},
      {"not XML", form(part("file", "a.gpx", "lat,lng\n1,2\n")), 200, "GPX 解析失敗或無座標點"},
      {"Latin-1",
       form(part("file", "a.gpx",
                 "<gpx><trk><name>Caf\xE9</name><trkseg><trkpt lat='1' lon='2'/>"
                 "</trkseg></trk></gpx>")),
       200, "GPX 解析失敗或無座標點"},
      {"routes only", form(part("file", "a.gpx", "<gpx><rte><rtept lat='1' lon='2'/></rte></gpx>")),
       200, "GPX 解析失敗或無座標點"},
      {"deeply nested", form(part("file", "a.gpx", nested)), 200, "GPX 解析失敗或無座標點"},
  };
  for (const auto& c : cases) {
    auto [status, body] = upload(c.body);
    EXPECT_EQ(status, c.status) << c.why;
    EXPECT_EQ(body, Json({{"success", false}, {"error", c.error}})) << c.why;
    expect_no_leftovers();
  }

  // Two files in the field: the first is read.
  auto [status, body] =
      upload(form(part("file", "one.gpx", gpx_with_points(1)) + part("file", "two.gpx", good)));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["count"], 1);

  // A body over 8 MiB is refused by the server before any handler.
  std::tie(status, body) =
      upload(form(part("file", "huge.gpx", std::string(8 * 1024 * 1024, ' ') + good)));
  EXPECT_EQ(status, 413);
  // A body the form reader cannot take apart.
  // Bodies the form reader cannot take apart get the server's own 400.
  for (const std::string& broken : {std::string("--XyZ\r\nnonsense\r\n\r\n--XyZ--\r\n"),
                                    std::string("--XyZ--\r\n"), part("file", "a.gpx", good)}) {
    std::tie(status, body) = upload(broken);
    EXPECT_EQ(status, 400) << broken;
  }
  expect_no_leftovers();
}

}  // namespace
}  // namespace tarvolo
