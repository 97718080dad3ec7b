#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "data/runtime_data_fixture.h"

namespace tarvolo {
namespace {

namespace fs = std::filesystem;

// The process-wide data manager is made once, with this test's folders: the
// endpoints read an active version through it.
class DataRoutesTest : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    version_ = user_dir() / "runtime-data/versions/2026.09.01";
    fs::create_directories(version_);
    test::write_text(user_dir() / "runtime-data/current.json",
                     Json{{"schema_version", 1}, {"data_version", "2026.09.01"}}.dump());
  }
  test::ScopedEnv active_{"TARVOLO_DEV_USE_ACTIVE_RUNTIME_DATA", "1"};
  fs::path version_;
};

TEST_F(DataRoutesTest, AirportsAndStatus) {
  Json catalog = test::sample_airports(3);
  catalog["luggageTagUnsupportedCodes"] = {"AAB"};
  test::write_text(version_ / "airports.json", catalog.dump());
  auto [status, body] = call("GET", "/api/airports");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body.begin().key(), "success");
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body["catalog"]["airportCount"], 2);
  EXPECT_FALSE(body["catalog"].contains("luggageTagUnsupportedCodes"));

  // A catalog far larger than one write of the server arrives whole.
  test::write_text(version_ / "airports.json", test::sample_airports(3000).dump());
  std::tie(status, body) = call("GET", "/api/airports");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["catalog"]["airportCount"], 3000);

  // Read per request: a broken replacement is refused without its reason.
  test::write_text(version_ / "airports.json", "{\"schemaVersion\": 1}");
  std::tie(status, body) = call("GET", "/api/airports");
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body["error"], "機場資料暫時無法使用，請檢查資料更新或重新啟動 Tarvolo。");

  std::tie(status, body) = call("GET", "/api/data/status");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["current_version"], "2026.09.01");
  EXPECT_TRUE(body["checked_at"].is_null());
}

}  // namespace
}  // namespace tarvolo
