#include "engine/android/adb_shell_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>

#include "fakes/fake_adb.h"

namespace tarvolo {
namespace {

using test::FakeAdb;
using test::FakeAdbRule;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

TEST(AdbShellQuote, PlainWordsStayAndTheRestIsSingleQuoted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"25.033,121.5654", "25.033,121.5654"},
      {"-0.5", "-0.5"},
      {"io.appium.settings/.LocationService", "io.appium.settings/.LocationService"},
      {"android:mock_location", "android:mock_location"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$(reboot)", "'$(reboot)'"},
      {"x;reboot", "'x;reboot'"},
      {"`id`\n", "'`id`\n'"},
  };
  for (const auto& [word, quoted] : cases) EXPECT_EQ(shell_quote(word), quoted) << word;
  EXPECT_EQ(shell_command_line({"appops", "set", "--uid", "2000", "a b"}),
            "appops set --uid 2000 'a b'");
}

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::chrono::steady_clock::duration>> now =
      std::make_shared<std::atomic<std::chrono::steady_clock::duration>>(std::chrono::hours(1));
  AdbShellSession::Clock fn() const {
    return [now = now] { return std::chrono::steady_clock::time_point(now->load()); };
  }
  void advance(std::chrono::steady_clock::duration by) const { *now = now->load() + by; }
};

struct ShellSessionFixture : testing::Test {
  FakeAdb adb;
  ManualClock clock;
  AdbShellTimings timings{0.5s, 1s, 4s};
  std::vector<FakeAdbRule> rules = {
      {"-s * shell appops get *", 0, "Uid mode: MOCK_LOCATION: ignore", ""},
      {"-s * shell cmd location providers add-test-provider *", 0, "", ""},
      {"-s * shell cmd location *", 0, "", "java.lang.SecurityException: not allowed\nsecond line"},
      {"-s * shell pm path *", 1, "", ""},
      {"-s * shell echo *", 0, "", ""},
      {"*", 1, "", "error: unexpected command"},
  };
  void TearDown() override { set_adb_timeout_cap_for_tests(std::nullopt); }
};

TEST_F(ShellSessionFixture, ManyCommandsOneProcessAnswersAsTheOneShotForm) {
  adb.set_scenario(rules);
  AdbShellSession session(timings, clock.fn());
  for (int round = 0; round < 3; ++round) {
    auto got = session.run("R5CT", {"appops", "get", "--uid", "2000", "android:mock_location"}, 5);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->exit_code, 0);
    EXPECT_EQ(got->out, "Uid mode: MOCK_LOCATION: ignore\n");
    got = session.run("R5CT", {"cmd", "location", "providers", "add-test-provider", "gps"}, 5);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->exit_code, 0);
    EXPECT_EQ(got->out, "");
    // Standard error comes back with the output; the status is the command's.
    got = session.run("R5CT", {"cmd", "location", "providers", "set-test-provider-enabled"}, 5);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->out, "java.lang.SecurityException: not allowed\nsecond line\n");
    got = session.run("R5CT", {"pm", "path", "io.appium.settings"}, 5);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->exit_code, 1);
  }
  EXPECT_EQ(adb.processes(), (Lines{"-s R5CT shell"}));
  EXPECT_EQ(adb.call_lines().size(), 12u);
  EXPECT_EQ(adb.call_lines()[0], "-s R5CT shell appops get --uid 2000 android:mock_location");
  EXPECT_EQ(session.shells_started(), 1u);

  // Another phone: the shell follows it.
  ASSERT_TRUE(session.run("emulator-5554", {"pm", "path", "x"}, 5));
  EXPECT_EQ(adb.processes().back(), "-s emulator-5554 shell");
}

TEST_F(ShellSessionFixture, WordsArriveWholeAndNothingInThemRuns) {
  adb.set_scenario({{"-s * shell appops *", 0, "", ""}, {"*", 1, "", "error: unexpected"}});
  const auto witness = adb.dir() / "ran";
  AdbShellSession session(timings, clock.fn());
  const std::string hostile =
      "x'; touch " + witness.string() + "; echo '$(touch " + witness.string() + ")";
  ASSERT_TRUE(session.run("R5CT", {"appops", "set", hostile, "a b"}, 5));
  ASSERT_EQ(adb.calls().size(), 1u);
  EXPECT_EQ(adb.calls()[0], (Lines{"-s", "R5CT", "shell", "appops", "set", hostile, "a b"}));
  EXPECT_FALSE(std::filesystem::exists(witness));
}

TEST_F(ShellSessionFixture, BrokenShellsGiveNothingAndRestartAfterABackOff) {
  struct Case {
    std::string name;
    std::vector<std::string> session;
  };
  const std::vector<Case> cases = {
      {"refuses", {"refuse"}},
      {"dies", {"die 1"}},
      {"stalls", {"stall 1"}},
      {"noise", {"noise 1 Welcome to the shell"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adb.set_scenario(rules, c.session);
    adb.clear_calls();
    AdbShellSession session(timings, clock.fn());
    const bool first = session.run("R5CT", {"pm", "path", "x"}, 5).has_value();
    EXPECT_EQ(first, c.name != "refuses");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.run("R5CT", {"pm", "path", "x"}, 5));
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              2s);  // the reply time-out, not the caller's
    EXPECT_FALSE(session.is_open());

    // Within the back-off no shell is started; after it, one is.
    const std::size_t processes = adb.processes().size();
    EXPECT_FALSE(session.run("R5CT", {"pm", "path", "x"}, 5));
    EXPECT_EQ(adb.processes().size(), processes);
    clock.advance(1100ms);
    adb.set_scenario(rules);
    EXPECT_TRUE(session.run("R5CT", {"pm", "path", "x"}, 5));
    EXPECT_EQ(adb.processes().size(), processes + 1);
  }
}

TEST_F(ShellSessionFixture, BackOffDoublesUpToItsLimitAndASuccessResetsIt) {
  adb.set_scenario(rules, {"refuse"});
  AdbShellSession session(timings, clock.fn());
  for (const auto wait : {1s, 2s, 4s, 4s}) {
    EXPECT_FALSE(session.run("R5CT", {"pm"}, 5));  // starts, fails
    const std::size_t started = session.shells_started();
    clock.advance(wait - 10ms);
    EXPECT_FALSE(session.run("R5CT", {"pm"}, 5));
    EXPECT_EQ(session.shells_started(), started);
    clock.advance(10ms);
  }
  adb.set_scenario(rules);
  EXPECT_TRUE(session.run("R5CT", {"pm"}, 5));
  adb.set_scenario(rules, {"die 0"});
  EXPECT_FALSE(session.run("R5CT", {"pm"}, 5));
  clock.advance(1s);  // back to the first wait
  adb.set_scenario(rules);
  EXPECT_TRUE(session.run("R5CT", {"pm"}, 5));

  // A new connection forgets the failures at once.
  session.close();
  adb.set_scenario(rules, {"refuse"});
  EXPECT_FALSE(session.run("R5CT", {"pm"}, 5));
  EXPECT_FALSE(session.run("R5CT", {"pm"}, 5));  // backing off
  session.reset();
  adb.set_scenario(rules);
  EXPECT_TRUE(session.run("R5CT", {"pm"}, 5));
}

TEST_F(ShellSessionFixture, CallerTimeOutAndTestCapAlsoBoundTheWait) {
  adb.set_scenario({{"-s * shell pm *", 0, "", "", 30}, {"*", 0, "", ""}});
  AdbShellSession session({30s, 1s, 4s}, clock.fn());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(session.run("R5CT", {"pm", "path", "x"}, 0.2));
  set_adb_timeout_cap_for_tests(0.2);
  clock.advance(2s);
  EXPECT_FALSE(session.run("R5CT", {"pm", "path", "x"}, 30));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(ShellSessionFixture, CloseEndsAndReapsTheShell) {
  adb.set_scenario(rules);
  AdbShellSession session(timings, clock.fn());
  ASSERT_TRUE(session.run("R5CT", {"pm", "path", "x"}, 5));
  const std::optional<pid_t> pid = session.shell_pid();
  ASSERT_TRUE(pid);
  session.close();
  EXPECT_FALSE(session.is_open());
  EXPECT_EQ(::kill(*pid, 0), -1);  // gone, and no zombie left to answer
  EXPECT_EQ(errno, ESRCH);
  // Closing is not a failure: the next command opens a shell at once.
  EXPECT_TRUE(session.run("R5CT", {"pm", "path", "x"}, 5));
  EXPECT_EQ(session.shells_started(), 2u);
}

}  // namespace
}  // namespace tarvolo
