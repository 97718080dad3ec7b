/*
 * Checks the device-tool layer in two parts: the command word lists built for each tool format
 * index, and the running or starting of an external executable. A shell script written into a
 * temporary directory records its arguments one per line. It then acts on its first argument (ok,
 * hang, serve or stubborn) and leaves files named after $TOOL_LOG so that the tests can see what
 * happened. The fixture rebuilds the script and log path for every test, and its helpers poll
 * those files and probe whether a pid is still alive. The tests cover output capture, finding the
 * executable, packaged refusal, time-outs, and the move from TERM to KILL in _kill_process_tree.
 */
#include "engine/device_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// Splits at every single space and keeps empty words, so "a  b" gives {"a", "", "b"} and "" gives
// {""}. An expected row must therefore never hold a doubled space.
Words split(const std::string& text) {
  Words out;
  std::string word;
  for (char c : text) {
    if (c == ' ') {
      out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  out.push_back(word);
  return out;
}

TEST(DeviceToolCommands, SetClearAndPlayPerFormat) {
  struct Row {
    int index;
    const char* set;
    const char* clear;
    const char* play;
  };
  const Row rows[] = {
      {0, "developer dvt simulate-location set --userspace --udid U1 -- 25.0 -121.5654",
       "developer dvt simulate-location clear --userspace --udid U1",
       "developer dvt simulate-location play /tmp/w.gpx --userspace --udid U1"},
      {1, "developer dvt simulate-location set --tunnel U1 -- 25.0 -121.5654",
       "developer dvt simulate-location clear --tunnel U1",
       "developer dvt simulate-location play /tmp/w.gpx --tunnel U1"},
      {2, "developer dvt simulate-location set --udid U1 -- 25.0 -121.5654",
       "developer simulate-location clear --udid U1",
       "developer dvt simulate-location play /tmp/w.gpx --udid U1"},
      {3, "developer simulate-location set --tunnel U1 -- 25.0 -121.5654",
       "developer simulate-location clear --tunnel U1",
       "developer simulate-location play /tmp/w.gpx --tunnel U1"},
      {4, "developer dvt simulate-location set --udid U1 -- 25.0 -121.5654",
       "developer dvt simulate-location clear --udid U1",
       "developer dvt simulate-location play /tmp/w.gpx --udid U1"},
      {5, "developer simulate-location set --udid U1 -- 25.0 -121.5654",
       "developer simulate-location clear --udid U1",
       "developer simulate-location play /tmp/w.gpx --udid U1"},
      // Outside 0..5: the set command of index 0, tunnel arguments "--udid".
      {7, "developer dvt simulate-location set --userspace --udid U1 -- 25.0 -121.5654",
       "developer dvt simulate-location clear --udid U1",
       "developer dvt simulate-location play /tmp/w.gpx --udid U1"},
      {-1, "developer dvt simulate-location set --userspace --udid U1 -- 25.0 -121.5654",
       "developer dvt simulate-location clear --udid U1",
       "developer dvt simulate-location play /tmp/w.gpx --udid U1"},
  };
  // All three builders get the same UDID, coordinates and GPX path, and each row streams its index
  // so that a failure names its row.
  for (const Row& row : rows) {
    EXPECT_EQ(device_tool_set_command(row.index, "U1", 25.0, -121.5654), split(row.set))
        << row.index;
    EXPECT_EQ(device_tool_clear_command(row.index, "U1"), split(row.clear)) << row.index;
    EXPECT_EQ(device_tool_play_command(row.index, "U1", "/tmp/w.gpx"), split(row.play))
        << row.index;
  }
  // Coordinates print as shortest round-trip text, so 0.1 + 0.2 stays 0.30000000000000004 and
  // 5e-05 keeps its exponent. Word 7 of the index 2 command is the latitude, after "developer dvt
  // simulate-location set --udid U1 --" (words 0 to 6).
  EXPECT_EQ(device_tool_set_command(2, "U1", 5e-05, 0.1 + 0.2).back(), "0.30000000000000004");
  EXPECT_EQ(device_tool_set_command(2, "U1", 5e-05, 0).at(7), "5e-05");
}

// A stand-in tool: writes its arguments, one a line, to $TOOL_LOG and acts on the first one.
constexpr const char* FAKE_TOOL = R"(#!/bin/sh
log="$TOOL_LOG"
for a in "$@"; do printf '%s\n' "$a"; done > "$log.args"
case "$1" in
  ok) echo "out text"; echo "err text" >&2; exit 3 ;;
  hang) sleep 30 & echo $! > "$log.child"; sleep 30 ;;
  serve)
    echo $$ > "$log.pid"
    sleep 30 & echo $! > "$log.child"
    trap 'echo term >> "$log.events"; exit 0' TERM
    head -c 300000 /dev/zero          # fills any pipe several times over
    echo "wrote all" >> "$log.events"
    read line                          # waits as long as stdin stays open
    echo "stdin closed" >> "$log.events"
    wait ;;
  stubborn)
    echo $$ > "$log.pid"
    trap '' TERM
    echo ready >> "$log.events"
    while :; do sleep 0.05; done ;;
esac
)";

// Each test gets a fresh directory holding an executable copy of FAKE_TOOL and a log path that the
// script reaches through TOOL_LOG.
class DeviceToolRunning : public ::testing::Test {
 protected:
  void SetUp() override {
    tool = dir.path() / "pymobiledevice3";
    test::write_text(tool, FAKE_TOOL);
    ::chmod(tool.c_str(), 0755);
    log = dir.path() / "log";
  }
  // The first field is the packaged flag; false lets the tool run, while
  // PackagedRunRefusesAndStartsNothing passes true.
  DeviceToolConfig config() const { return {false, tool.string()}; }
  std::string file(const char* suffix) const { return test::read_text(log.string() + suffix); }
  // Re-reads the whole log file up to 200 times, 10 ms apart (about 2 s), and gives false if the
  // text never shows up.
  bool wait_for(const char* suffix, const std::string& text) const {
    for (int i = 0; i < 200; ++i) {
      if (file(suffix).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // A killed grandchild may linger as a zombie until its new parent reaps it.
  static bool alive(pid_t pid) {
    // Signal 0 only probes. ESRCH means there is no such process, and any other failure falls
    // through and counts as alive.
    if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) return false;
    const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
    // The process name in /proc/<pid>/stat sits in parentheses and may itself hold ')' or spaces,
    // so the state letter is read two characters past the last ')'. Text with no ')' counts as
    // alive.
    const auto close_paren = stat.rfind(')');
    return close_paren == std::string::npos || stat.compare(close_paren + 2, 1, "Z") != 0;
  }
  // Allows about 1 s (100 probes 10 ms apart) for the process to exit or become a zombie.
  static bool gone_soon(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
      if (!alive(pid)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::TempDir dir;
  std::filesystem::path tool, log;
  // This initializer reads dir.path(), which works only because dir is declared above it; members
  // are built in declaration order.
  test::ScopedEnv tool_log{"TOOL_LOG", (dir.path() / "log").string()};
};

// Arguments holding spaces or starting with dashes arrive as separate, unchanged words, and a
// nonzero exit code comes back in returncode instead of being thrown.
TEST_F(DeviceToolRunning, RunsWithArgumentsAndCapturesBothOutputs) {
  const DeviceToolRun run = run_device_tool({"ok", "--udid", "U 1", "--", "-33.5"}, 5s, config());
  EXPECT_EQ(run.returncode, 3);
  EXPECT_EQ(run.stdout_text, "out text\n");
  EXPECT_EQ(run.stderr_text, "err text\n");
  EXPECT_EQ(file(".args"), "ok\n--udid\nU 1\n--\n-33.5\n");
}

// The three scopes check lookup order. The setting wins even when PATH lacks the script's folder.
// With the setting unset, the script is found on PATH under its fixture file name. A setting
// naming a missing file is an error.
TEST_F(DeviceToolRunning, ExecutableComesFromTheSettingElsePath) {
  {
    test::ScopedEnv setting(DEVICE_TOOL_ENV, tool.string());
    test::ScopedEnv path("PATH", "/usr/bin:/bin");
    EXPECT_EQ(DeviceToolConfig::current().executable, tool.string());
    EXPECT_EQ(run_device_tool({"ok", "via-setting"}).returncode, 3);
    EXPECT_EQ(file(".args"), "ok\nvia-setting\n");
  }
  {
    test::ScopedEnv setting(DEVICE_TOOL_ENV, std::nullopt);
    test::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(run_device_tool({"ok", "via-path"}).returncode, 3);
    EXPECT_EQ(file(".args"), "ok\nvia-path\n");
  }
  {
    test::ScopedEnv setting(DEVICE_TOOL_ENV, (dir.path() / "missing-tool").string());
    try {
      (void)run_device_tool({"ok"});
      FAIL() << "a missing tool is an error";
    } catch (const DeviceToolTimeout&) {
      FAIL() << "not a time-out";
    } catch (const DeviceToolError& e) {
      EXPECT_NE(std::string(e.what()).find("missing-tool"), std::string::npos) << e.what();
    }
    // Starting a long-lived tool fails with the same error type when the file is missing.
    EXPECT_THROW((void)start_device_tool({"serve"}), DeviceToolError);
  }
}

// Both entry points must throw the exact refusal text. The absent .args file then shows that the
// script never ran at all.
TEST_F(DeviceToolRunning, PackagedRunRefusesAndStartsNothing) {
  const DeviceToolConfig packaged{true, tool.string()};
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0)
        (void)run_device_tool({"ok"}, 5s, packaged);
      else
        (void)start_device_tool({"serve"}, packaged);
      FAIL() << "a packaged run refuses";
    } catch (const DeviceToolError& e) {
      EXPECT_STREQ(e.what(), DEVICE_TOOL_PACKAGED_REFUSAL);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(log.string() + ".args"));
}

// "hang" starts a background sleep, records its pid and then sleeps. The 300 ms limit must throw,
// and the background child must end with the tool.
TEST_F(DeviceToolRunning, TimeOutKillsTheToolAndItsChildren) {
  EXPECT_THROW((void)run_device_tool({"hang"}, 300ms, config()), DeviceToolTimeout);
  const pid_t child = std::stoi("0" + file(".child"));
  EXPECT_TRUE(gone_soon(child)) << "the tool's own child is ended with it";
}

// "serve" writes 300000 bytes to stdout, far more than a pipe holds, so "wrote all" appears only
// if output is not piped to a reader that never reads. Its following read blocks while stdin stays
// open.
TEST_F(DeviceToolRunning, StartedToolKeepsStdinOpenWritesToNullAndDiesPolitely) {
  auto tool_process = start_device_tool({"serve", "--udid", "U1"}, config());
  ASSERT_TRUE(tool_process);
  // 300 B of output went nowhere instead of filling a pipe.
  ASSERT_TRUE(wait_for(".events", "wrote all"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(tool_process->running()) << "stdin stays open, so the tool keeps waiting";
  EXPECT_EQ(file(".events").find("stdin closed"), std::string::npos);
  const pid_t pid = tool_process->pid();
  // getsid equal to the pid means the tool leads its own session, so its group can be signalled as
  // a whole.
  EXPECT_EQ(::getsid(pid), pid) << "own session";
  const pid_t child = std::stoi("0" + file(".child"));

  _kill_process_tree(*tool_process);
  EXPECT_FALSE(tool_process->running());
  // A negative exit code names the ending signal. The script's TERM trap exits with 0, so anything
  // but -SIGKILL shows that TERM alone was enough.
  EXPECT_NE(tool_process->exit_code(), -SIGKILL) << "SIGTERM came first and was enough";
  EXPECT_TRUE(gone_soon(child)) << "the whole group ends";
  _kill_process_tree(*tool_process);  // already gone: no error
}

// With stdin on the null device, the script's read gets end of file at once and logs "stdin
// closed".
TEST_F(DeviceToolRunning, ToolGivenTheNullDeviceReadsEndOfFileAtOnce) {
  auto tool_process =
      start_device_tool({"serve", "--udid", "U1"}, config(), ToolInput::null_device);
  ASSERT_TRUE(tool_process);
  EXPECT_TRUE(wait_for(".events", "stdin closed"));
  _kill_process_tree(*tool_process);
}

TEST_F(DeviceToolRunning, ToolIgnoringTermIsKilled) {
  auto tool_process = start_device_tool({"stubborn"}, config());
  // Waiting for "ready" ensures that the empty TERM trap is in place before the kill, so only
  // SIGKILL can end the process, which gives -SIGKILL.
  ASSERT_TRUE(wait_for(".events", "ready"));
  _kill_process_tree(*tool_process);
  EXPECT_FALSE(tool_process->running());
  EXPECT_EQ(tool_process->exit_code(), -SIGKILL);
}

}  // namespace
}  // namespace tarvolo
