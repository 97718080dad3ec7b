#pragma once
// One `adb -s SERIAL shell` kept open for a phone: each command goes in as a
// line, and its output and exit status come back ahead of an end marker, so a
// position write costs one round trip instead of one adb process per command.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/android/adb_tools.h"

namespace tarvolo {

class PipedChild;

struct AdbShellTimings {
  std::chrono::duration<double> reply_timeout{2.0};  // longest wait for one command's answer
  std::chrono::duration<double> backoff_first{1.0};  // no new shell this long after a failure...
  std::chrono::duration<double> backoff_max{30.0};   // ...doubling per failure in a row, up to this
};

// `word` as the phone's shell reads it back: plain words (letters, digits and
// . , : / = + - _ @ %) stay as they are, anything else goes in single quotes.
[[nodiscard]] std::string shell_quote(std::string_view word);

// The command line that runs `command` (one argument each) in the phone's shell.
[[nodiscard]] std::string shell_command_line(const std::vector<std::string>& command);

class AdbShellSession {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit AdbShellSession(AdbShellTimings timings = {}, Clock clock = {});
  ~AdbShellSession();
  AdbShellSession(const AdbShellSession&) = delete;
  AdbShellSession& operator=(const AdbShellSession&) = delete;

  // Runs `command` on phone `serial` through the open shell, opening one when
  // none is open and no back-off is running. Its standard error is part of
  // `out`. Nothing when the shell cannot answer now: it timed out, ended,
  // printed something that is not an answer, or could not start; the shell is
  // then closed and the caller runs the command on its own.
  [[nodiscard]] std::optional<AdbRunResult> run(const std::string& serial,
                                                const std::vector<std::string>& command,
                                                double timeout_s);
  // Ends the shell and reaps it. A back-off that runs keeps running.
  void close();
  // Ends the shell and forgets past failures (a new connection).
  void reset();

  [[nodiscard]] bool is_open() const;
  [[nodiscard]] std::size_t shells_started() const;
  // The open shell's process; for tests and diagnostics.
  [[nodiscard]] std::optional<int> shell_pid() const;

 private:
  void fail_locked();
  [[nodiscard]] bool open_locked(const std::string& serial);

  const AdbShellTimings timings_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::unique_ptr<PipedChild> child_;
  std::string serial_;
  std::string marker_;
  std::string pending_;  // read beyond the last answer: never expected
  unsigned long long sequence_ = 0;
  int failures_in_a_row_ = 0;
  std::chrono::steady_clock::time_point next_open_{};
  std::size_t shells_started_ = 0;
};

}  // namespace tarvolo
