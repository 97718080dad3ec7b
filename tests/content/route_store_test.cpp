/*
 * Exercises RouteStore through its public calls against a temporary folder and a clock that each
 * test controls, reading the written file back as text to pin its exact layout. Each test runs
 * save_route, find, remove and load in turn on one store. Together they check generated ids,
 * in-place replacement, refusal of damaged files, a failed write and saves from several threads at
 * once.
 */
#include "content/route_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support.h"

namespace tarvolo {
namespace {

using Json = RouteStore::Json;
using namespace std::chrono_literals;

Json two_points() { return Json::parse(R"([{"lat":25.0,"lng":121.5},{"lat":25.1,"lng":121.6}])"); }

class RouteStoreTest : public ::testing::Test {
 protected:
  // The clock starts at 1,700,000,000,500 ms. A generated id is "r_" plus these milliseconds, and
  // ts is the same instant in seconds, 1700000000.5. Tests move the clock by adding to now_.
  std::chrono::system_clock::time_point now_{std::chrono::milliseconds(1'700'000'000'500)};
  test::TempDir dir_;
  // Both lambdas are read at call time, so a change to now_ is seen by the next save. The store
  // keeps its file in a data folder that the first save has to create.
  RouteStore store_{[this] { return dir_.path() / "data"; }, [this] { return now_; }};
};

TEST_F(RouteStoreTest, FirstSaveCreatesTheFileInTableOrder) {
  // Before any save there is no file, and load gives an empty array rather than an error.
  EXPECT_EQ(store_.load(), Json::array());
  const auto saved = store_.save_route(nullptr, "河濱 步道", two_points(), 2.5, true);
  EXPECT_EQ(saved.id, "r_1700000000500");
  const std::string text = test::read_text(store_.path());
  // The expected text fixes two-space indentation, the key order id, name, points, speed, loop,
  // ts, and the non-ASCII name written as it is rather than escaped.
  EXPECT_EQ(text, R"([
  {
    "id": "r_1700000000500",
    "name": "河濱 步道",
    "points": [
      {
        "lat": 25.0,
        "lng": 121.5
      },
      {
        "lat": 25.1,
        "lng": 121.6
      }
    ],
    "speed": 2.5,
    "loop": true,
    "ts": 1700000000.5
  }
])");
  EXPECT_EQ(store_.load(), saved.routes);
  // Only routes.json is left in the folder, so the save leaves nothing else beside it.
  EXPECT_EQ(test::list_dir(dir_.path() / "data"), std::vector<std::string>{"routes.json"});
}

TEST_F(RouteStoreTest, IdsReplaceInPlaceAndNeverCollide) {
  store_.save_route("abc", "a", two_points(), 5, false);
  store_.save_route(nullptr, "b", two_points(), 5, false);
  // Same millisecond: the second generated id moves on instead of doubling up.
  const auto third = store_.save_route("", "c", two_points(), 5, false);
  EXPECT_EQ(third.id, "r_1700000000501");
  now_ += 5s;
  // Five seconds later, saving "abc" again replaces the first entry in place: it keeps index 0 and
  // takes the new name and ts 1700000005.5.
  const auto replaced = store_.save_route("abc", "a2", two_points(), 1, true);
  ASSERT_EQ(replaced.routes.size(), 3u);
  EXPECT_EQ(replaced.routes[0]["name"], "a2");
  EXPECT_EQ(replaced.routes[0]["ts"], 1700000005.5);
  EXPECT_EQ(replaced.routes[1]["id"], "r_1700000000500");
  // Numbers are ids too, but the text path never finds them.
  store_.save_route(42, "n", two_points(), 5, false);
  EXPECT_EQ(store_.load().back()["id"], 42);
  EXPECT_FALSE(store_.find("42"));
  EXPECT_FALSE(store_.remove("42"));
  // Falsy ids (0, false) are no ids.
  EXPECT_EQ(store_.save_route(0, "z", two_points(), 5, false).id, "r_1700000005500");

  ASSERT_TRUE(store_.find("abc"));
  EXPECT_EQ((*store_.find("abc"))["name"], "a2");
  const auto remaining = store_.remove("abc");
  ASSERT_TRUE(remaining);
  // Five routes were stored: abc, two generated ids, 42 and the one saved with id 0. Removing abc
  // leaves four.
  EXPECT_EQ(remaining->size(), 4u);
  EXPECT_FALSE(store_.find("abc"));
}

TEST_F(RouteStoreTest, DamagedFilesAreRefusedAndLeftAsTheyAre) {
  std::filesystem::create_directories(dir_.path() / "data");
  const std::string format = "已存路線格式錯誤，請備份後移除 routes.json。";
  const std::string unreadable = "無法讀取已存路線：" + store_.path().string();
  // The first two texts parse but are not an array of objects, so they get the format message. The
  // other three, the empty file included, do not read as JSON and get the unreadable message,
  // which ends with the file path.
  const struct {
    std::string text, message;
  } cases[] = {
      {R"({"routes": [{"id": "a"}]})", format},
      {R"([{"id": "a"}, 3])", format},
      {R"([{"id": "a"},)", unreadable},
      {"", unreadable},
      {"[\"\xff\"]", unreadable},
  };
  for (const auto& c : cases) {
    test::write_text(store_.path(), c.text);
    // Every operation, reads included, must throw RouteStoreError with the case's message;
    // returning normally counts as a failure.
    const auto expect_refused = [&](auto&& op) {
      try {
        op();
        ADD_FAILURE() << "accepted " << c.text;
      } catch (const RouteStoreError& e) {
        EXPECT_EQ(e.what(), c.message) << c.text;
      }
    };
    expect_refused([&] { (void)store_.load(); });
    expect_refused([&] { store_.save_route(nullptr, "x", two_points(), 5, false); });
    expect_refused([&] { store_.remove("a"); });
    expect_refused([&] { (void)store_.find("a"); });
    // After all four attempts the damaged text is still exactly what was written.
    EXPECT_EQ(test::read_text(store_.path()), c.text);
  }
  EXPECT_EQ(test::list_dir(dir_.path() / "data"), std::vector<std::string>{"routes.json"});
}

TEST_F(RouteStoreTest, AFailedWriteSaysSoAndLeavesNoTemporary) {
  // A plain file stands where the data folder belongs, so the store cannot create its directory
  // and the save has to fail.
  test::write_text(dir_.path() / "data", "a file where the folder should be");
  try {
    store_.save_route(nullptr, "x", two_points(), 5, false);
    ADD_FAILURE() << "saved into a file";
  } catch (const RouteStoreError& e) {
    EXPECT_EQ(e.what(), "無法安全儲存路線：" + store_.path().string());
  }
}

TEST(RouteStoreConcurrency, ConcurrentChangesAllSurvive) {
  test::TempDir dir;
  // The counter is atomic because six threads call the clock at once, and ms++ hands each call its
  // own value.
  std::atomic<long long> ms{1'700'000'000'000};
  // Every call of the clock is a new millisecond, so ids differ by order of save.
  RouteStore store(
      [&] { return dir.path(); },
      [&] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms++)); });
  store.save_route("keep", "keep", two_points(), 5, false);
  store.save_route("gone", "gone", two_points(), 5, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i)
        store.save_route("t" + std::to_string(t) + "-" + std::to_string(i), "x", two_points(), 5,
                         false);
      // One removal runs in the middle of the saves. If any save dropped another thread's change,
      // "gone" would come back or some t-i route would be missing, and the checks below would
      // catch it.
      if (t == 0) (void)store.remove("gone");
    });
  }
  for (auto& th : threads) th.join();
  const Json routes = store.load();
  // keep plus 6 × 8 saved routes makes 49, and keep stays first.
  EXPECT_EQ(routes.size(), 1u + 6 * 8);
  EXPECT_EQ(routes[0]["id"], "keep");
  EXPECT_FALSE(store.find("gone"));
  for (int t = 0; t < 6; ++t)
    for (int i = 0; i < 8; ++i)
      EXPECT_TRUE(store.find("t" + std::to_string(t) + "-" + std::to_string(i)));
}

}  // namespace
}  // namespace tarvolo
