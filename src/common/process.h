#pragma once
// Child processes: always an argument vector, never a shell.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvolo {

enum class ProcessOutput { capture, discard };

struct ProcessOptions {
  std::chrono::milliseconds timeout{0};  // zero waits for ever
  ProcessOutput output = ProcessOutput::capture;
  bool new_session = false;                 // own session and process group
  std::optional<std::string> input;         // written to stdin, then closed
  std::map<std::string, std::string> env;   // added to (or replacing in) the inherited environment
  std::filesystem::path cwd;                // empty keeps ours
  std::size_t max_output_bytes = 16 << 20;  // per stream; the rest is read and dropped
};

struct ProcessResult {
  bool started = false;
  std::string start_error;  // why the program could not be started
  bool timed_out = false;   // killed after the time-out
  int exit_code = -1;       // exit status, or minus the signal number
  std::string out;
  std::string err;

  [[nodiscard]] bool ok() const { return started && !timed_out && exit_code == 0; }
};

// Runs to completion or to the time-out, which kills the child (its whole group
// when it has its own session).
[[nodiscard]] ProcessResult run_process(const std::vector<std::string>& argv,
                                        const ProcessOptions& options = {});

// A long-running child whose stdin stays open for as long as we hold it; its
// outputs go to the null device. Safe to share between threads.
class ChildProcess {
 public:
  struct StartOptions {
    bool stdin_pipe = true;
    bool new_session = true;
    std::map<std::string, std::string> env;
  };
  // Returns null and fills `error` when the program cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                             const StartOptions& options, std::string* error);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running();
  [[nodiscard]] std::optional<int> exit_code();
  // Waits up to `timeout` for the child to end; returns its exit code if it did.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Closes our end of the child's stdin pipe (the child then reads end of file).
  void close_stdin();
  // SIGTERM to the tree, then SIGKILL after the grace period; reaps the child.
  void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

 private:
  ChildProcess(pid_t pid, int stdin_fd, bool own_group);
  bool reap(bool block);
  std::optional<int> status();
  const pid_t pid_;
  const bool own_group_;
  std::mutex mutex_;  // guards stdin_fd_, status_ and the reaping itself
  int stdin_fd_;
  std::optional<int> status_;
};

// Ends a process and, when it leads a process group, the whole group:
// SIGTERM, up to `grace` to go, then SIGKILL. A process that is already gone is
// not an error. Does not reap a child of ours; use ChildProcess::terminate for that.
void terminate_process_tree(pid_t pid,
                            std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

// Starts a program as the leader of a new session with our standard streams
// and no other descriptor, through a middle process that ends at once: it is
// not our child, outlives us, leaves no zombie. False with `error` if it cannot start.
[[nodiscard]] bool spawn_detached(const std::vector<std::string>& argv, std::string* error);

// Looks a program up on PATH; empty when not found or not executable.
[[nodiscard]] std::filesystem::path find_executable(const std::string& name);

}  // namespace tarvolo
