/*
 * Unit tests for the shared helpers: number and time formatting, great-circle distance, random
 * tokens, atomic JSON writes, child processes and detached spawning, and the Event, Worker,
 * WorkerGroup and BoundedCaller threading tools. Also covered are UTF-8 truncation, JSON
 * truthiness and control-character escaping. The process tests run real sh, cat, sleep and printf.
 * The detached-spawn test reads /proc, so these tests assume a Linux host. Each test builds its
 * own objects and temporary folders, so they do not depend on one another.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/atomic_json.h"
#include "common/bounded_call.h"
#include "common/event.h"
#include "common/geo.h"
#include "common/json_values.h"
#include "common/numbers.h"
#include "common/process.h"
#include "common/secure_random.h"
#include "common/text.h"
#include "common/time_format.h"
#include "common/unicode_chars.h"
#include "common/worker.h"
#include "test_support.h"

namespace tarvolo {
namespace {

using namespace std::chrono_literals;

// Integral values keep a trailing ".0", and the exponent form starts at 1e16 and below 1e-4 (1e15
// and 0.0001 stay plain). Each case also reads back through stod to the same double, though that
// comparison cannot tell -0.0 from 0.0.
TEST(FormatDouble, ShortestRoundTripForm) {
  const std::pair<double, const char*> cases[] = {{25.0, "25.0"},
                                                  {121.5654, "121.5654"},
                                                  {5e-05, "5e-05"},
                                                  {1e16, "1e+16"},
                                                  {0.0001, "0.0001"},
                                                  {-33.5, "-33.5"},
                                                  {0.1 + 0.2, "0.30000000000000004"},
                                                  {1e15, "1000000000000000.0"},
                                                  {0.0, "0.0"},
                                                  {123456789.125, "123456789.125"},
                                                  {1.5e-10, "1.5e-10"},
                                                  {2.5e300, "2.5e+300"},
                                                  {-0.0, "-0.0"},
                                                  {121.0, "121.0"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_double(value), text);
    EXPECT_EQ(std::stod(format_double(value)), value);
  }
  // Non-finite values print in lower case, with the sign kept for negative infinity.
  EXPECT_EQ(format_double(NAN), "nan");
  EXPECT_EQ(format_double(-INFINITY), "-inf");
}

TEST(FormatThousands, GroupsDigits) {
  EXPECT_EQ(format_thousands(50000), "50,000");
  EXPECT_EQ(format_thousands(999), "999");
  EXPECT_EQ(format_thousands(1234567), "1,234,567");
  // The minus sign goes before the first group: -1000 gives "-1,000".
  EXPECT_EQ(format_thousands(-1000), "-1,000");
}

TEST(Haversine, KnownDistances) {
  // One degree of latitude is 6371000 × π / 180 ≈ 111194.93 m.
  EXPECT_DOUBLE_EQ(haversine_m(25, 121, 25, 121), 0.0);
  // One degree of latitude on the 6371 km sphere.
  EXPECT_NEAR(haversine_m(0, 0, 1, 0), 111194.93, 0.01);
  // Taipei 101 to Tokyo Tower, roughly 2,100 km.
  EXPECT_NEAR(haversine_m(25.0340, 121.5645, 35.6586, 139.7454) / 1000, 2101, 5);
  // Antipodes stay finite.
  EXPECT_NEAR(haversine_m(0, 0, 0, 180), M_PI * EARTH_RADIUS_METERS, 1e-6);
}

TEST(TimeFormat, LocalAndUtcForms) {
  using namespace std::chrono;
  const SystemTime whole = sys_days{2026y / 12 / 15} + 9h + 30min;
  // A whole second prints no fraction. Any fraction prints as six digits, so 5 µs becomes .000005.
  EXPECT_EQ(utc_iso(whole), "2026-12-15T09:30:00+00:00");
  EXPECT_EQ(utc_iso(whole + 123456us), "2026-12-15T09:30:00.123456+00:00");
  EXPECT_EQ(utc_iso(whole + 5us), "2026-12-15T09:30:00.000005+00:00");
  // The local form has no offset and reads back to the same instant.
  const std::string local = local_iso(whole + 250us);
  // 26 characters are the 19 of the date and time plus a dot and six fraction digits, with no
  // offset after them.
  EXPECT_EQ(local.size(), 26u) << local;
  EXPECT_EQ(parse_iso(local), whole + 250us);
}

TEST(TimeFormat, ParseIso) {
  using namespace std::chrono;
  const SystemTime noon = sys_days{2026y / 1 / 2} + 12h;
  // Z, +08:00 and -01:30 all convert to the same UTC instant: 20:00 at +08:00 and 10:30 at -01:30
  // are both 12:00 UTC. Seconds are optional.
  EXPECT_EQ(parse_iso("2026-01-02T12:00:00Z"), noon);
  EXPECT_EQ(parse_iso("2026-01-02T20:00:00+08:00"), noon);
  EXPECT_EQ(parse_iso("2026-01-02T10:30-01:30"), noon);
  EXPECT_TRUE(parse_iso("2026-01-02").has_value());
  // Refused inputs include an impossible month, day and hour, junk after the offset, and a dot
  // with no fraction digits.
  for (const char* bad : {"", "2026", "2026-13-01", "2026-02-30T00:00:00", "2026-01-02T25:00",
                          "2026-01-02T12:00:00+0800x", "yesterday", "2026-01-02T12:00:00."})
    EXPECT_FALSE(parse_iso(bad).has_value()) << bad;
}

TEST(SecureRandom, TokensHaveTheirShape) {
  // token_hex(n) gives 2n lowercase hex digits, so 16 bytes make 32 characters.
  const std::string hex = token_hex(16);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token_hex(16), hex);
  const std::string url = token_urlsafe(32);
  // 32 bytes are 256 bits, and at 6 bits per character that rounds up to 43 unpadded base64url
  // characters.
  EXPECT_EQ(url.size(), 43u);
  EXPECT_EQ(
      url.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf};
  // Padding is dropped, so 3 bytes give 4 characters and 1 byte gives 2, with no '='.
  EXPECT_EQ(base64url_encode(bytes, 3), "-_-_");
  EXPECT_EQ(base64url_encode(bytes, 1), "-w");
  for (int i = 0; i < 200; ++i) {
    // random_below(n) stays in [0, n) and random_unit in [0, 1), checked over 200 draws.
    EXPECT_LT(random_below(7), 7u);
    const double u = random_unit();
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

class AtomicJsonTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(AtomicJsonTest, WritesSortedIndentedUtf8) {
  nlohmann::ordered_json doc;
  doc["zeta"] = 1;
  doc["alpha"] = {{"b", 2.5}, {"a", "台北"}};
  doc["list"] = nlohmann::ordered_json::array({3, nlohmann::ordered_json::object(), "é"});
  const auto target = dir_.path() / "favorites.json";
  write_json_atomic(target, doc);
  EXPECT_EQ(test::read_text(target),
            "{\n  \"alpha\": {\n    \"a\": \"台北\",\n    \"b\": 2.5\n  },\n"
            "  \"list\": [\n    3,\n    {},\n    \"é\"\n  ],\n  \"zeta\": 1\n}\n");

  AtomicJsonOptions keep_order;
  keep_order.sort_keys = false;
  keep_order.trailing_newline = false;
  write_json_atomic(target, doc, keep_order);
  const std::string text = test::read_text(target);
  // Offset 4 follows the opening "{\n  ", so with sorting off the first-inserted key, zeta, comes
  // first.
  EXPECT_EQ(text.find("\"zeta\""), 4u);
  EXPECT_NE(text.back(), '\n');
}

// The requested 0600 mode holds after a second write replaces the file, and no temporary file is
// left next to it.
TEST_F(AtomicJsonTest, PermissionsAndNoTemporaryLeft) {
  const auto target = dir_.path() / "history.json";
  AtomicJsonOptions options;
  options.permissions = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  write_json_atomic(target, {{"a", 1}}, options);
  write_json_atomic(target, {{"a", 2}}, options);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::list_dir(dir_.path()), std::vector<std::string>{"history.json"});
}

TEST_F(AtomicJsonTest, FailedRenameKeepsTargetAndRemovesTemporary) {
  // A directory in the target's place makes the rename fail.
  const auto target = dir_.path() / "routes.json";
  // A non-empty directory in the target's place cannot be replaced by a file rename.
  std::filesystem::create_directory(target);
  std::filesystem::create_directory(target / "inside");
  EXPECT_THROW(write_json_atomic(target, {{"a", 1}}), AtomicWriteError);
  EXPECT_EQ(test::list_dir(dir_.path()), std::vector<std::string>{"routes.json"});
  // The existing directory and its contents are untouched after the failure.
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
}

TEST_F(AtomicJsonTest, MissingFolderIsAnError) {
  // The missing parent folder is not created; the write throws AtomicWriteError.
  EXPECT_THROW(write_json_atomic(dir_.path() / "nope" / "a.json", {{"a", 1}}), AtomicWriteError);
}

// Standard output and standard error are captured separately, and a non-zero exit makes ok() false
// while started stays true.
TEST(Process, CapturesOutputAndExitCode) {
  auto r = run_process({"sh", "-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.ok());
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  // Each argument reaches printf as one literal string, with no spaces split, no substitution and
  // no globbing.
  auto r = run_process({"printf", "%s|", "a b", "$(echo no)", "; rm -rf x", "*"});
  EXPECT_EQ(r.out, "a b|$(echo no)|; rm -rf x|*|");
}

TEST(Process, InputEnvironmentAndFolder) {
  ProcessOptions options;
  // All 200000 bytes must reach wc, so the input has to be fed while the child runs rather than
  // dropped at the first full pipe. The env entry and the cwd show up in echo and pwd.
  options.input = std::string(200000, 'x');  // larger than a pipe buffer
  options.env["TARVOLO_PROBE"] = "42";
  options.cwd = "/";
  auto r = run_process({"sh", "-c", "wc -c; echo $TARVOLO_PROBE; pwd"}, options);
  EXPECT_EQ(r.out, "200000\n42\n/\n");
}

TEST(Process, MissingProgram) {
  // A program that cannot start is reported through started and a start_error naming it, and an
  // empty argument list does not start either.
  auto r = run_process({"tarvolo-no-such-program"});
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.start_error.find("tarvolo-no-such-program"), std::string::npos);
  EXPECT_FALSE(run_process({}).started);
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  ProcessOptions options;
  options.timeout = 300ms;
  options.new_session = true;
  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open; the kill must still end the wait.
  auto r = run_process({"sh", "-c", "sleep 30 & echo started; sleep 30"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, TimeoutWithoutOwnSessionDoesNotHangOnGrandchild) {
  ProcessOptions options;
  options.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // The background sleep holds the output pipe for about one second. The 1500 ms bound allows at
  // most that second, never the 30 s sleep of the killed shell.
  auto r = run_process({"sh", "-c", "sleep 1 & sleep 30"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(Process, DiscardedOutput) {
  ProcessOptions options;
  options.output = ProcessOutput::discard;
  auto r = run_process({"sh", "-c", "echo hidden; echo hidden >&2"}, options);
  EXPECT_TRUE(r.ok());
  // With output discarded both streams go nowhere, out stays empty and the exit still counts as
  // ok.
  EXPECT_TRUE(r.out.empty());
}

TEST(ChildProcess, StdinStaysOpenUntilTerminated) {
  std::string error;
  // ChildProcess keeps the child's stdin pipe open, so cat blocks on it until terminated.
  auto child = ChildProcess::start({"cat"}, {}, &error);
  ASSERT_TRUE(child) << error;
  EXPECT_FALSE(child->wait(200ms).has_value());  // cat waits on the open pipe
  EXPECT_TRUE(child->running());
  child->terminate();
  EXPECT_FALSE(child->running());
  // terminate() reaps the child, and exit_code() reports a death by signal as the negative signal
  // number.
  EXPECT_EQ(child->exit_code(), -SIGTERM);
}

TEST(ChildProcess, StubbornChildIsKilledAfterGrace) {
  std::string error;
  auto child = ChildProcess::start({"sh", "-c", "trap '' TERM; sleep 30 & wait"}, {}, &error);
  ASSERT_TRUE(child) << error;
  // The pause lets the shell install its TERM trap first; a terminate that arrived earlier would
  // end the shell with SIGTERM instead of needing SIGKILL.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  // TERM is ignored, so after the 200 ms grace the child is killed with SIGKILL.
  child->terminate(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(child->exit_code(), -SIGKILL);
  EXPECT_FALSE(ChildProcess::start({"tarvolo-no-such-program"}, {}, &error));
}

TEST(ProcessTree, VanishedProcessIsNotAnError) {
  // Asking to end a process that does not exist returns without an exception.
  terminate_process_tree(999999, 50ms);
  std::string error;
  auto child = ChildProcess::start({"sleep", "30"}, {}, &error);
  ASSERT_TRUE(child);
  terminate_process_tree(child->pid(), 500ms);
  // After the tree is terminated, wait() can reap the sleep long before its 30 seconds.
  EXPECT_TRUE(child->wait(2s).has_value());
}

// The update process must outlive us: it is not our child, leads its own
// session, and gets neither our blocked signals nor our descriptors.
TEST(SpawnDetached, RunsOutsideOurProcessTreeWithACleanStart) {
  test::TempDir dir;
  const auto report = dir.path() / "report";
  // Inheritable on purpose, and above the low numbers the shell itself opens.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  const int stray = ::fcntl(null_fd, F_DUPFD, 50);
  ::close(null_fd);
  ASSERT_GE(stray, 50);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // SIGUSR1 is blocked in this thread so that the spawned program inherits a non-empty mask unless
  // spawn_detached clears it.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  std::string error;
  // The shell reads its own mask itself: while it starts a child it blocks
  // every signal for a moment.
  const bool started =
      spawn_detached({"sh", "-c",
                      "exec >\"$0.tmp\"; echo \"$PPID $(cut -d' ' -f6 /proc/$$/stat) $$\"; "
                      "while read -r k v; do [ \"$k\" = SigBlk: ] && echo \"$k $v\"; done "
                      "</proc/$$/status; echo /proc/$$/fd/*; mv \"$0.tmp\" \"$0\"",
                      report.string()},
                     &error);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(stray);
  ASSERT_TRUE(started) << error;
  // Nothing of ours is left to reap, even before the program has ended.
  int status = 0;
  // ECHILD means this process has no children at all, so the spawned program is not ours to reap.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // Waits up to 1000 × 10 ms = 10 s for the renamed report.
  for (int i = 0; i < 1000 && !std::filesystem::exists(report); ++i)
    std::this_thread::sleep_for(10ms);
  std::istringstream lines(test::read_text(report));
  long parent = 0, session = 0, self = 0;
  lines >> parent >> session >> self;
  EXPECT_NE(parent, ::getpid());
  // Session id equal to the pid means the program leads its own session.
  EXPECT_EQ(session, self);
  std::string label, blocked;
  lines >> label >> blocked;
  // Sixteen zero hex digits mean no signal is blocked, so SIGUSR1 was not carried over.
  EXPECT_EQ(blocked, "0000000000000000");
  std::string fds;
  std::getline(lines >> std::ws, fds);
  // The appended space makes the search match the whole descriptor number, so /fd/50 is not
  // mistaken for, say, /fd/500. Descriptor 2 must still be open.
  EXPECT_EQ((fds + " ").find("/fd/" + std::to_string(stray) + " "), std::string::npos) << fds;
  EXPECT_NE(fds.find("/fd/2"), std::string::npos) << fds;
}

TEST(SpawnDetached, ProgramsThatCannotRunAreReported) {
  test::TempDir dir;
  const auto not_executable = dir.path() / "script";
  // write_text gives the script no execute bit, so spawning it fails with EACCES.
  test::write_text(not_executable, "#!/bin/sh\n");
  const struct {
    std::vector<std::string> argv;
    const char* error;
  } cases[] = {
      {{}, "empty command"},
      {{"tarvolo-no-such-program"}, "tarvolo-no-such-program: No such file or directory"},
      {{not_executable.string()}, ": Permission denied"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(spawn_detached(c.argv, &error));
    // Each failure sets error to text that contains the expected message, such as the system's
    // text for ENOENT or EACCES.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(FindExecutable, SearchesPath) {
  EXPECT_FALSE(find_executable("sh").empty());
  EXPECT_TRUE(find_executable("tarvolo-no-such-program").empty());
  // Both a name missing from PATH and an empty name give an empty path.
  EXPECT_TRUE(find_executable("").empty());
}

TEST(Event, SetClearWait) {
  Event event;
  EXPECT_FALSE(event.is_set());
  // wait() returns false when its timeout runs out unset, and true as soon as another thread sets
  // the event.
  EXPECT_FALSE(event.wait(20ms));
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    event.set();
  });
  EXPECT_TRUE(event.wait(5s));
  setter.join();
  EXPECT_TRUE(event.is_set());
  event.clear();
  EXPECT_FALSE(event.is_set());
  // After clear() the event stays unset, and a zero timeout only checks the state without
  // blocking.
  EXPECT_FALSE(event.wait(0ms));
}

TEST(Worker, JoinWithTimeoutReturnsOnTime) {
  WorkerGroup group;
  Event release;
  Worker worker = group.start("test-worker", [&release] { release.wait(10s); });
  EXPECT_TRUE(worker.is_alive());
  const auto start = std::chrono::steady_clock::now();
  // join() with a timeout returns false while the thread still runs, and it returns within about
  // that timeout, well under the 2 s bound.
  EXPECT_FALSE(worker.join(50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  release.set();
  EXPECT_TRUE(worker.join(5s));
  EXPECT_FALSE(worker.is_alive());
  // A default-constructed Worker has no thread and joins at once.
  EXPECT_TRUE(Worker().join(0ms));
}

TEST(Worker, NeverJoinsItselfAndSurvivesExceptions) {
  WorkerGroup group;
  std::atomic<bool> self_join{true};
  auto holder = std::make_shared<Worker>();
  Event ready;
  *holder = group.start("self-join", [holder, &ready, &self_join] {
    ready.wait(5s);
    self_join = holder->join(1s);  // must return at once, refusing
  });
  ready.set();
  EXPECT_TRUE(holder->join(5s));
  EXPECT_FALSE(self_join);

  // An exception thrown in a worker does not escape the thread, and join still reports the worker
  // as finished.
  Worker thrower = group.start("thrower", [] { throw std::runtime_error("boom"); });
  EXPECT_TRUE(thrower.join(5s));
}

TEST(WorkerGroup, StopWakesWaitsJoinsEveryWorkerAndStartsNothingMore) {
  std::atomic<int> ended{0};
  Event never;
  std::vector<Worker> workers;
  {
    WorkerGroup group;
    for (int i = 0; i < 3; ++i)
      workers.push_back(group.start("waiter", [&](std::stop_token stop) {
        never.wait(60s, stop);
        ++ended;
      }));
    const auto start = std::chrono::steady_clock::now();
    group.stop_and_join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // woken, not timed out
    EXPECT_EQ(ended.load(), 3);
    for (const Worker& worker : workers) EXPECT_FALSE(worker.is_alive());
    EXPECT_EQ(group.size(), 0u);
    std::atomic<bool> ran{false};
    // After stop_and_join the group starts nothing more: the returned Worker is not alive and its
    // function never runs.
    Worker late = group.start("late", [&ran] { ran = true; });
    EXPECT_FALSE(late.is_alive());
    EXPECT_FALSE(ran);
  }
  // A group going away joins what it still holds.
  std::atomic<bool> done{false};
  {
    // The group's destructor joins the still-running worker, so done is set by the time the block
    // ends.
    WorkerGroup group;
    (void)group.start("slow", [&done] {
      std::this_thread::sleep_for(20ms);
      done = true;
    });
  }
  EXPECT_TRUE(done);
}

TEST(WorkerGroup, FinishedWorkersAreJoinedAtTheNextStart) {
  WorkerGroup group;
  // Each start joins workers that have already finished, so after 21 starts at most two are still
  // held.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(group.start("short", [] {}).join(5s));
  (void)group.start("last", [] {});
  EXPECT_LE(group.size(), 2u);
}

TEST(BoundedCaller, ResultErrorAndOverrunWhoseThreadIsJoinedLater) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    BoundedCaller calls("bounded");
    // run() returns the callable's value and rethrows its exception in the caller.
    EXPECT_EQ(calls.run([] { return 7; }, 5s), 7);
    EXPECT_THROW(calls.run([]() -> int { throw std::invalid_argument("bad"); }, 5s),
                 std::invalid_argument);
    auto gate = std::make_shared<Event>();
    // gate and finished are shared pointers because the overrunning call keeps running after run()
    // has thrown CallTimeout.
    EXPECT_THROW(calls.run(
                     [gate, finished] {
                       gate->wait(10s);
                       *finished = true;
                       return std::string("late");
                     },
                     20ms),
                 CallTimeout);
    EXPECT_FALSE(*finished);
    // The gate opens before calls is destroyed. Otherwise the destructor's join of the overrun
    // thread would wait out the full 10 s gate.
    gate->set();
  }  // the overrunning call is still owned here and joined
  EXPECT_TRUE(*finished);
}

}  // namespace
}  // namespace tarvolo

namespace tarvolo {
namespace {

TEST(TruncateChars, CountsCharactersNotBytes) {
  // Counts are in UTF-8 characters, so two characters of three bytes each keep six bytes.
  EXPECT_EQ(truncate_chars("台北101", 2), "台北");
  EXPECT_EQ(truncate_chars("abc", 160), "abc");
  EXPECT_EQ(truncate_chars(std::string(200, 'x'), 160).size(), 160u);
  EXPECT_EQ(truncate_chars("", 0), "");
  EXPECT_EQ(truncate_chars("a📍b", 2), "a📍");  // four bytes, one character
  EXPECT_EQ(truncate_chars("📍", 0), "");
  EXPECT_EQ(truncate_chars("\x80\x80"
                           "ab",
                           1),
            "\x80\x80"
            "a");  // stray continuation bytes stay with what follows
}

// Null, false, zero, and empty strings, arrays and objects are false; "0", -1 and non-empty
// containers are true; a null pointer is false.
TEST(JsonTruthy, PythonTruth) {
  using J = nlohmann::ordered_json;
  const std::pair<J, bool> cases[] = {
      {nullptr, false},    {false, false},      {true, true},          {0, false},
      {0.0, false},        {-1, true},          {0.5, true},           {"", false},
      {"0", true},         {J::array(), false}, {J::array({0}), true}, {J::object(), false},
      {J{{"a", 0}}, true},
  };
  for (const auto& [value, truth] : cases) EXPECT_EQ(json_truthy(&value), truth) << value.dump();
  EXPECT_FALSE(json_truthy(nullptr));
}

TEST(ControlCharacters, FoundAndEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain 台北 text", "plain 台北 text"},
      {"a\nforged line", "a\\nforged line"},
      {"cr\r tab\t", "cr\\r tab\\t"},
      {std::string("nul\0cut", 7), "nul\\x00cut"},
      {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
      {"next line \xc2\x85 nbsp \xc2\xa0", "next line \\u0085 nbsp \xc2\xa0"},
  };
  for (const auto& [raw, escaped] : cases) {
    EXPECT_EQ(escape_control_characters(raw), escaped);
    EXPECT_EQ(has_control_character(raw), raw != escaped) << escaped;
  }
}

}  // namespace
}  // namespace tarvolo
