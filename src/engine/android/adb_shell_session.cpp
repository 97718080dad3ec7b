#include "engine/android/adb_shell_session.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/piped_child.h"
#include "common/secure_random.h"

namespace tarvolo {
namespace {

constexpr std::size_t MAX_ANSWER_BYTES = 1 << 20;

bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(".,:/=+-_@%").find(c) != std::string_view::npos;
}

std::chrono::milliseconds as_ms(double seconds) {
  const double ms =
      std::isfinite(seconds) ? std::clamp(std::ceil(seconds * 1000.0), 1.0, 1e9) : 1.0;
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

}  // namespace

std::string shell_quote(std::string_view word) {
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain_char)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string shell_command_line(const std::vector<std::string>& command) {
  std::string line;
  for (const auto& word : command) line += (line.empty() ? "" : " ") + shell_quote(word);
  return line;
}

AdbShellSession::AdbShellSession(AdbShellTimings timings, Clock clock)
    : timings_(timings),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

AdbShellSession::~AdbShellSession() { close(); }

void AdbShellSession::close() {
  std::unique_ptr<PipedChild> child;
  {
    std::lock_guard lock(mutex_);
    child.swap(child_);
    pending_.clear();
  }
  if (child) child->terminate();
}

void AdbShellSession::reset() {
  close();
  std::lock_guard lock(mutex_);
  failures_in_a_row_ = 0;
  next_open_ = {};
}

bool AdbShellSession::is_open() const {
  std::lock_guard lock(mutex_);
  return child_ != nullptr;
}

std::optional<int> AdbShellSession::shell_pid() const {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

std::size_t AdbShellSession::shells_started() const {
  std::lock_guard lock(mutex_);
  return shells_started_;
}

void AdbShellSession::fail_locked() {
  if (child_) child_->terminate();
  child_.reset();
  pending_.clear();
  ++failures_in_a_row_;
  const double factor = std::pow(2.0, std::min(failures_in_a_row_ - 1, 20));
  const auto wait = std::min(timings_.backoff_first * factor, timings_.backoff_max);
  next_open_ = clock_() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
}

bool AdbShellSession::open_locked(const std::string& serial) {
  if (child_ && serial_ == serial) return true;
  if (child_) {
    child_->terminate();
    child_.reset();
    failures_in_a_row_ = 0;
    next_open_ = {};
  }
  if (clock_() < next_open_) return false;
  // No download from here: the one-shot path fetches adb when it is missing.
  std::string error;
  if (const auto adb = _find_adb())
    child_ = PipedChild::start({adb->string(), "-s", serial, "shell"}, &error);
  if (!child_) {
    fail_locked();
    return false;
  }
  ++shells_started_;
  serial_ = serial;
  // Random for each shell, so nothing the phone prints can pass for an answer.
  marker_ = "TV" + token_hex(8);
  pending_.clear();
  return true;
}

std::optional<AdbRunResult> AdbShellSession::run(const std::string& serial,
                                                 const std::vector<std::string>& command,
                                                 double timeout_s) {
  std::lock_guard lock(mutex_);
  if (!open_locked(serial)) return std::nullopt;

  // Output nobody asked for: the stream no longer pairs answers with commands.
  if (!pending_.empty() || child_->read_some(pending_, std::chrono::milliseconds(0)) !=
                               PipedChild::ReadResult::timed_out) {
    fail_locked();
    return std::nullopt;
  }

  const std::string tag = marker_ + "_" + std::to_string(++sequence_);
  const std::string begin = tag + "b\n";
  const std::string end = "\n" + tag + "e ";
  // Input from the null device, so no command eats the lines that follow it.
  const std::string line = "echo " + tag + "b; " + shell_command_line(command) +
                           " </dev/null 2>&1; printf '\\n%s %s\\n' " + tag + "e \"$?\"\n";
  if (!child_->write_all(line)) {
    fail_locked();
    return std::nullopt;
  }

  const auto budget =
      std::min(as_ms(capped_adb_timeout(timeout_s)), as_ms(timings_.reply_timeout.count()));
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::string buffer;
  while (true) {
    if (buffer.size() >= begin.size() || begin.compare(0, buffer.size(), buffer) != 0) {
      if (buffer.compare(0, begin.size(), begin) != 0) break;  // not our answer
      const auto end_at = buffer.find(end, begin.size() - 1);
      if (end_at != std::string::npos) {
        const auto status_at = end_at + end.size();
        const auto newline = buffer.find('\n', status_at);
        if (newline != std::string::npos) {
          int status = 0;
          const char* first = buffer.data() + status_at;
          const char* last = buffer.data() + newline;
          const auto parsed = std::from_chars(first, last, status);
          if (parsed.ec != std::errc() || parsed.ptr != last || newline + 1 != buffer.size()) break;
          failures_in_a_row_ = 0;
          AdbRunResult result;
          result.exit_code = status;
          result.out = end_at > begin.size() ? buffer.substr(begin.size(), end_at - begin.size())
                                             : std::string();
          return result;
        }
      }
    }
    if (buffer.size() > MAX_ANSWER_BYTES) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (child_->read_some(buffer, left) != PipedChild::ReadResult::data) break;
  }
  fail_locked();
  return std::nullopt;
}

}  // namespace tarvolo
