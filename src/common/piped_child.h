#pragma once
// A child we hold a conversation with: its standard input and output are pipes
// to us, its standard error goes to the null device. The object owns the child:
// terminate() or the destructor ends its process group and reaps it.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvolo {

class PipedChild {
 public:
  // The child leads its own session. Null with `error` filled when it cannot start.
  static std::unique_ptr<PipedChild> start(const std::vector<std::string>& argv,
                                           std::string* error);
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Writes all of `text` to the child's input; false when the child no longer reads.
  [[nodiscard]] bool write_all(std::string_view text);

  enum class ReadResult { data, end, timed_out, failed };
  // Appends what the child printed, waiting at most `timeout` for the first byte.
  [[nodiscard]] ReadResult read_some(std::string& into, std::chrono::milliseconds timeout);

  // SIGTERM to the group, SIGKILL after `grace`, then reaps; safe to repeat.
  void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(300));
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  PipedChild(pid_t pid, int in_fd, int out_fd) : pid_(pid), in_fd_(in_fd), out_fd_(out_fd) {}
  const pid_t pid_;
  int in_fd_;
  int out_fd_;
  bool reaped_ = false;
};

}  // namespace tarvolo
