/*
 * Checks LocationSimulator's iOS GPX walk. It turns route points and a speed into
 * current_walk.gpx, starts a play command through a tool script, reports positions from a tracker,
 * and restarts a dead player from a watchdog. It falls back to the stepped walk when playback
 * fails or is left. The fixture's script appends its arguments to a "calls" file, then reads a
 * "mode" file: in "live" it blocks reading stdin, and otherwise it exits with that mode as its
 * code. The deps shrink the start check, watchdog interval, restart wait and tracker second so
 * that the timing runs in milliseconds, and console output is captured to check the logged lines.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/device_manager.h"
#include "fakes/fast_simulator.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;
using RoutePoint = LocationSimulator::RoutePoint;

// getline drops each '\n', so a final line without a newline still counts and a trailing newline
// adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct TrackPoint {
  double lat, lon, ele;
  double seconds;  // of the day, with milliseconds
};

std::vector<TrackPoint> track_points(const std::string& text) {
  // Matches only the exact written form: eight decimals for the coordinates, one for the
  // elevation, and milliseconds in the time. Header and footer lines fail to match and are
  // skipped.
  static const std::regex point(
      R"re(<trkpt lat="(-?\d+\.\d{8})" lon="(-?\d+\.\d{8})"><ele>(-?\d+\.\d)</ele><time>)re"
      R"re(\d{4}-\d{2}-\d{2}T(\d{2}):(\d{2}):(\d{2})\.(\d{3})Z</time></trkpt>)re");
  std::vector<TrackPoint> out;
  for (const std::string& line : lines_of(text)) {
    std::smatch m;
    if (!std::regex_match(line, m, point)) continue;
    // The time becomes seconds of the day: 00:01:02.500 gives 62.5. The date is ignored.
    out.push_back({std::stod(m[1]), std::stod(m[2]), std::stod(m[3]),
                   std::stoi(m[4]) * 3600.0 + std::stoi(m[5]) * 60.0 + std::stoi(m[6]) +
                       std::stoi(m[7]) / 1000.0});
  }
  return out;
}

// Console capture that is always given back, even when an assertion returns early.
class StdoutCapture {
 public:
  // Only one stdout capture can be open at a time, so the destructor ends it when take() was never
  // reached.
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_) (void)testing::internal::GetCapturedStdout();
  }
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

class GpxPlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stand-in for the command-line tool: records its arguments, then plays
    // (waits on its open stdin) or dies with the code named in `mode`.
    tool_ = dir_.path() / "tool";
    // The script re-reads the mode file on every run, so set_mode affects only later starts. In
    // "live" mode, exec makes cat the player process, and it lives as long as its stdin stays
    // open.
    test::write_text(
        tool_,
        "#!/bin/sh\n"
        "echo \"$*\" >> '" +
            (dir_.path() / "calls").string() +
            "'\n"
            "mode=$(cat '" +
            (dir_.path() / "mode").string() +
            "')\n"
            "case \"$mode\" in live) exec cat >/dev/null ;; *) exit \"$mode\" ;; esac\n");
    std::filesystem::permissions(tool_, std::filesystem::perms::owner_all);
    set_mode("live");
    sim_ = std::make_unique<LocationSimulator>(deps(false));
  }
  // Stopping the walk before the reset ends the player and the walk threads while the temporary
  // directory still exists.
  void TearDown() override {
    if (sim_) sim_->stop_walk();
    sim_.reset();
  }

  SimulatorDeps deps(bool packaged) {
    SimulatorDeps deps = test::fast_simulator_deps(dir_.path() / "gpx");
    deps.gpx_start_check = 100ms;
    deps.gpx_watchdog_interval = 30ms;
    deps.gpx_restart_wait = 10ms;
    deps.gpx_tracker_second = 5ms;
    const std::string tool = tool_.string();
    // The lambda holds its own copies of the path and flag, so it does not depend on the fixture
    // after it returns.
    deps.device_tool_config = [tool, packaged] { return DeviceToolConfig{packaged, tool}; };
    return deps;
  }
  // Format 0 with UDID U1 gives the "--userspace --udid U1" play command checked in the playback
  // test.
  void use_iphone(LocationSimulator& sim) {
    sim.session().attach(
        "U1", DeviceInfo{"U1", "iPhone", "iPhone15,2", "17.2", true, DevicePlatform::ios, "USB"});
    sim.set_tool_format(0);
  }
  void set_mode(const std::string& mode) { test::write_text(dir_.path() / "mode", mode); }
  // Each start adds one line, and before any start the file is missing and the count is 0.
  int calls() {
    const auto path = dir_.path() / "calls";
    return std::filesystem::exists(path) ? static_cast<int>(lines_of(test::read_text(path)).size())
                                         : 0;
  }
  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    return test::wait_until(condition, limit);
  }
  std::string gpx_text() { return test::read_text(dir_.path() / "gpx" / "current_walk.gpx"); }

  test::TempDir dir_;
  std::filesystem::path tool_;
  std::unique_ptr<LocationSimulator> sim_;
};

// 10 m at 5 m/s takes 2 s, so points fall at seconds 0 and 1, then the exact end point: 3 header
// lines, 3 points and 2 footer lines make 8. The tolerances allow up to 0.000005 degrees on the
// inner points, steps of about one second, and elevations within 4 of the first point.
TEST_F(GpxPlaybackTest, FileLayoutAndPointsForTwoCloseRoutePoints) {
  // 10.0 m apart at 5 m/s: points at ratios 0 and 0.5, then the closing point.
  const RoutePoint a{25.0, 121.0}, b{25.00009, 121.0};
  sim_->_generate_walk_gpx({a, b}, 5.0, false);
  const std::string text = gpx_text();
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  EXPECT_EQ(lines[1], "<gpx version=\"1.1\" creator=\"Tarvolo\">");
  EXPECT_EQ(lines[2], "<trk><name>CityWalk</name><trkseg>");
  EXPECT_EQ(lines[6], "</trkseg></trk>");
  EXPECT_EQ(lines[7], "</gpx>");
  EXPECT_NE(text.back(), '\n');

  const auto points = track_points(text);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_NEAR(points[0].lat, a.lat, 0.000005 + 1e-9);
  EXPECT_NEAR(points[1].lat, (a.lat + b.lat) / 2, 0.000005 + 1e-9);
  EXPECT_EQ(lines[5].rfind("<trkpt lat=\"25.00009000\" lon=\"121.00000000\"><ele>", 0), 0u)
      << lines[5];
  for (std::size_t i = 1; i < points.size(); ++i) {
    const double step = points[i].seconds - points[i - 1].seconds;
    EXPECT_GE(step, 0.899);
    EXPECT_LE(step, 1.101);
    EXPECT_NEAR(points[i].ele, points[0].ele, 4.0 + 1e-9);
  }
}

// At 5 m/s a side of about 100 m takes 20 s, so 20 points. One way gives 2 × 20 + 1 = 41. A loop
// gives 100 passes of 40 points plus 99 closing segments of 20, then the final point: 5981. A
// route that spans under 0.1 m gives a single point.
TEST_F(GpxPlaybackTest, PointCountsFollowDistanceAndLoop) {
  // Sides of about 100.07 m: 20 points each at 5 m/s.
  const std::vector<RoutePoint> triangle{{0, 0}, {0.0009, 0}, {0.00045, 0.00077942}};
  struct Case {
    const char* name;
    std::vector<RoutePoint> route;
    bool loop;
    std::size_t points;
  };
  const Case cases[] = {
      {"all within 0.1 m", {{1, 1}, {1.0000001, 1}, {1, 1.0000001}}, false, 1},
      {"one way", triangle, false, 2 * 20 + 1},
      {"loop: 100 passes joined by the closing segment", triangle, true, 100 * 40 + 99 * 20 + 1},
  };
  for (const Case& c : cases) {
    sim_->_generate_walk_gpx(c.route, 5.0, c.loop);
    const auto points = track_points(gpx_text());
    ASSERT_EQ(points.size(), c.points) << c.name;
    EXPECT_EQ(points.back().lat, c.route.back().lat) << c.name;  // closing point without offset
  }
}

TEST_F(GpxPlaybackTest, PlaybackRunsTheToolAndTracksThePositionUntilStopped) {
  use_iphone(*sim_);
  std::vector<double> shown;
  std::mutex mutex;
  sim_->set_location_callback([&](double lat, double) {
    std::lock_guard lock(mutex);
    shown.push_back(lat);
  });
  // The route's last latitude, 0.0001, appearing twice in the callback shows that the tracker
  // starts the route again after reaching its end. The mutex is needed because the callback runs
  // on another thread.
  ASSERT_TRUE(sim_->start_walk({{0, 0}, {0.0001, 0}}, 5.0, false));
  EXPECT_TRUE(sim_->gpx_playback().active());
  EXPECT_TRUE(sim_->ios_writer().process_alive());
  EXPECT_EQ(test::read_text(dir_.path() / "calls"),
            "developer dvt simulate-location play " +
                (dir_.path() / "gpx" / "current_walk.gpx").string() + " --userspace --udid U1\n");
  // The tracker walks the route over and over.
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(mutex);
    return std::count(shown.begin(), shown.end(), 0.0001) >= 2;
  }));
  EXPECT_TRUE(sim_->get_walk_status().is_walking);

  // The player handle is copied before stop_walk so that its state can still be checked after the
  // simulator lets it go.
  auto player = sim_->ios_writer().process();
  sim_->stop_walk();
  EXPECT_FALSE(sim_->gpx_playback().active());
  EXPECT_FALSE(sim_->is_walk_running());
  EXPECT_FALSE(player->running());
  EXPECT_FALSE(sim_->get_walk_status().is_walking);
}

TEST_F(GpxPlaybackTest, PlayerThatDiesAtOnceFallsBackToTheSteppedWalk) {
  // The real check time: a loaded machine may take a while to run the dying tool.
  auto slow = deps(false);
  slow.gpx_start_check = 1500ms;
  sim_ = std::make_unique<LocationSimulator>(slow);
  use_iphone(*sim_);
  // Mode "3" makes the player exit at once with code 3. start_walk still succeeds, but it logs the
  // failure and runs the stepped walk instead.
  set_mode("3");
  StdoutCapture capture;
  ASSERT_TRUE(sim_->start_walk({{0, 0}, {0.0001, 0}}, 5.0, true));
  const std::string out = capture.take();
  EXPECT_NE(out.find("  ⚠️  GPX play 失敗 (rc=3): \n"), std::string::npos) << out;
  EXPECT_NE(out.find("iOS 逐步模式行走"), std::string::npos) << out;
  EXPECT_FALSE(sim_->gpx_playback().active());
  EXPECT_TRUE(sim_->walk_runner().sending());
}

TEST_F(GpxPlaybackTest, PackagedRunNeverStartsThePlayer) {
  sim_ = std::make_unique<LocationSimulator>(deps(true));
  use_iphone(*sim_);
  StdoutCapture capture;
  // The refusal is caught and logged, and the empty calls file shows that the tool was never run.
  EXPECT_FALSE(sim_->_try_gpx_walk({{0, 0}, {0.0001, 0}}, 5.0, false));
  const std::string out = capture.take();
  EXPECT_NE(out.find(std::string("  ⚠️  GPX play 例外: ") + DEVICE_TOOL_PACKAGED_REFUSAL),
            std::string::npos)
      << out;
  EXPECT_EQ(calls(), 0);
}

TEST_F(GpxPlaybackTest, WatchdogRestartsADeadPlayerAndGivesUpAfterFiveTries) {
  // Looks far enough apart that a dying player is gone by the next one.
  auto slow = deps(false);
  slow.gpx_watchdog_interval = 150ms;
  sim_ = std::make_unique<LocationSimulator>(slow);
  use_iphone(*sim_);
  ASSERT_TRUE(sim_->start_walk({{0, 0}, {0.0001, 0}}, 5.0, false));
  // Killed from outside: the next look starts the same command again.
  ::kill(sim_->ios_writer().process()->pid(), SIGKILL);
  // A second recorded call with a live player means the watchdog restarted the killed player once.
  ASSERT_TRUE(wait_for([&] { return calls() == 2 && sim_->ios_writer().process_alive(); }));

  // From now on every player dies at once: after five restarts in a row the
  // watchdog gives up. (Whether a look saw the first restart alive, and so
  // reset the count, depends on timing: six or seven starts in all.)
  set_mode("1");
  StdoutCapture capture;
  ::kill(sim_->ios_writer().process()->pid(), SIGKILL);
  ASSERT_TRUE(wait_for([&] { return calls() >= 6 && !sim_->ios_writer().process_alive(); }));
  // After waiting until nothing is alive, calls are counted twice, 200 ms apart. An unchanged
  // count shows that the watchdog has stopped restarting.
  std::this_thread::sleep_for(300ms);
  const int after = calls();
  std::this_thread::sleep_for(200ms);
  const std::string out = capture.take();
  EXPECT_NE(out.find("  ❌ GPX watchdog：重啟次數超過 5，放棄\n"), std::string::npos) << out;
  EXPECT_EQ(calls(), after);
  EXPECT_TRUE(sim_->get_walk_status().is_walking);  // the walk lasts until stopped
}

TEST_F(GpxPlaybackTest, LeavingPlaybackEndsTheWatchdog) {
  use_iphone(*sim_);
  const std::vector<RoutePoint> route{{0, 0}, {0.001, 0}, {0.002, 0}};
  struct Case {
    const char* name;
    std::function<void(LocationSimulator&)> leave;
    bool paused;
  };
  const Case cases[] = {
      {"speed change", [](LocationSimulator& s) { ASSERT_TRUE(s.update_walk_speed(2.0)); }, false},
      {"reverse", [](LocationSimulator& s) { EXPECT_TRUE(s.toggle_reverse_walk()); }, false},
      {"pause holds a stepped walk", [](LocationSimulator& s) { s.pause_walk(); }, true},
  };
  for (const Case& c : cases) {
    // Removing the calls file makes each case count only its own starts.
    std::filesystem::remove(dir_.path() / "calls");
    ASSERT_TRUE(sim_->start_walk(route, 5.0, false)) << c.name;
    ASSERT_TRUE(sim_->gpx_playback().active()) << c.name;
    auto player = sim_->ios_writer().process();
    c.leave(*sim_);
    EXPECT_FALSE(sim_->gpx_playback().active()) << c.name;
    EXPECT_FALSE(player->running()) << c.name;
    EXPECT_TRUE(sim_->walk_runner().sending()) << c.name;  // the stepped walk's sender
    EXPECT_EQ(sim_->get_walk_status().is_paused, c.paused) << c.name;
    // With a 30 ms watchdog interval, 150 ms gives about five looks; still one call and no process
    // show that the watchdog has ended.
    std::this_thread::sleep_for(150ms);  // several watchdog looks
    EXPECT_EQ(calls(), 1) << c.name;
    EXPECT_FALSE(sim_->ios_writer().process()) << c.name;
    sim_->stop_walk();
  }
}

TEST_F(GpxPlaybackTest, LeavingPlaybackGoesOnFromTheShownPosition) {
  use_iphone(*sim_);
  // 111 m legs: the nearest route point of a position mid-leg is tens of metres away.
  const std::vector<RoutePoint> route{{0, 0}, {0.001, 0}, {0.002, 0}};
  const struct {
    const char* name;
    std::function<void(LocationSimulator&)> leave;
  } cases[] = {
      {"speed change", [](LocationSimulator& s) { ASSERT_TRUE(s.update_walk_speed(0.3)); }},
      {"reverse", [](LocationSimulator& s) { EXPECT_TRUE(s.toggle_reverse_walk()); }},
  };
  for (const auto& c : cases) {
    // Starting from latitude -1 keeps the previous case's end point from passing the position
    // check by chance.
    sim_->set_position(-1.0, sim_->position().second);  // not where the last case ended
    ASSERT_TRUE(sim_->start_walk(route, 5.0, false)) << c.name;
    // The window 0.0013 to 0.0017 is well inside the second leg, far from both route points 0.001
    // and 0.002.
    ASSERT_TRUE(wait_for([&] {
      const double lat = sim_->position().first;
      return lat > 0.0013 && lat < 0.0017;
    })) << c.name;
    c.leave(*sim_);
    const double from = sim_->position().first;
    EXPECT_GT(from, 0.0012) << c.name;
    EXPECT_LT(from, 0.0018) << c.name;
    std::this_thread::sleep_for(50ms);
    // 2e-5 degrees is about 2 m. A jump to the nearest route point would move at least 0.0003
    // degrees, so staying close shows that the stepped walk goes on from the shown position.
    EXPECT_NEAR(sim_->position().first, from, 2e-5) << c.name;  // a few metres at most
    sim_->stop_walk();
  }
}

}  // namespace
}  // namespace tarvolo
