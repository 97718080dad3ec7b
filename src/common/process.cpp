/*
 * Starts and supervises child programs from argument vectors. posix_spawn is used for run_process,
 * ChildProcess and PipedChild, and a double fork for spawn_detached. run_process pumps the child's
 * pipes with poll until the outputs close and the child is reaped, or until the time-out kills it.
 * ChildProcess and PipedChild own a running child: they reap it, signal its process group, and
 * fall back from a pidfd wait to 10 ms sleeps where pidfd_open is unavailable. find_executable
 * resolves a bare name on PATH for spawn_detached, whose execve does no search.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/piped_child.h"

extern char** environ;

namespace tarvolo {
namespace {

using Clock = std::chrono::steady_clock;

// Example: exit(3) gives 3, death by signal 9 gives -9, and anything else gives -1.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Owns one descriptor and closes it on reset or destruction. Code hands a descriptor off by
// setting `fd` to -1 so the destructor leaves it open.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // Both ends are close-on-exec so they never leak into other children. The dup2 onto 0, 1 or 2 in
  // spawn gives the child an inheritable copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

// Inherited entries whose name is overridden are dropped, then every override is appended.
// Example: overriding PATH yields our other variables plus the new PATH only once.
std::vector<std::string> build_environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos && overrides.count(entry.substr(0, eq))) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : overrides) out.push_back(k + "=" + v);
  return out;
}

// The pointers point into `items`, so `items` must outlive the result and must not be resized. The
// trailing null ends the array as exec requires.
std::vector<char*> as_c_array(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnRequest {
  const std::vector<std::string>* argv;
  const std::map<std::string, std::string>* env;
  std::filesystem::path cwd;
  bool new_session = false;
  int stdin_fd = -1;   // -1: null device
  int stdout_fd = -1;  // -1: null device
  // -1 for standard error also means the null device, as `wire` below handles it.
  int stderr_fd = -1;
};

// posix_spawn with every inherited descriptor above 2 closed in the child.
pid_t spawn(const SpawnRequest& req, std::string* error) {
  if (req.argv->empty()) {
    *error = "empty command";
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  auto wire = [&](int source, int target, int null_flags) {
    if (source >= 0)
      posix_spawn_file_actions_adddup2(&actions, source, target);
    else
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
  };
  wire(req.stdin_fd, 0, O_RDONLY);
  wire(req.stdout_fd, 1, O_WRONLY);
  wire(req.stderr_fd, 2, O_WRONLY);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!req.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, req.cwd.c_str());

  // An empty signal mask and default dispositions for all signals, so an ignored SIGPIPE or a
  // blocked signal in this process does not carry into the child.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (req.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  // Copies are needed because as_c_array takes mutable strings.
  std::vector<std::string> args = *req.argv;
  std::vector<std::string> envs = build_environment(*req.env);
  auto argv_c = as_c_array(args);
  auto envp_c = as_c_array(envs);

  pid_t pid = -1;
  // posix_spawnp searches PATH for a bare name, and it returns the error number rather than
  // setting errno.
  int rc = posix_spawnp(&pid, argv_c[0], &actions, &attr, argv_c.data(), envp_c.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *error = (*req.argv)[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// Yields -1 when the call is unavailable or fails. Callers then fall back to short sleeps.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

void signal_tree(pid_t pid, bool group, int sig) {
  if (pid <= 0) return;
  // A negative pid signals the whole group. When that fails, only the single process is signalled.
  if (group && ::kill(-pid, sig) == 0) return;
  ::kill(pid, sig);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  const bool capture = options.output == ProcessOutput::capture;
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  // Output pipes are made only when capturing, and an input pipe only when input is given.
  // Otherwise spawn wires those streams to the null device.
  if ((capture && (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))) ||
      (options.input && !make_pipe(in_r, in_w))) {
    result.start_error = std::string("cannot create pipe: ") + std::strerror(errno);
    return result;
  }

  SpawnRequest req{&argv,   &options.env, options.cwd, options.new_session,
                   in_r.fd, out_w.fd,     err_w.fd};
  pid_t pid = spawn(req, &result.start_error);
  // The child's pipe ends must be closed here. Otherwise our reads would never see end of file
  // after the child exits.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (pid < 0) return result;
  result.started = true;

  Fd pidfd(open_pidfd(pid));
  const auto deadline = Clock::now() + options.timeout;
  std::string_view pending_input = options.input ? std::string_view(*options.input) : "";
  // A non-blocking input lets a full pipe wait for the next POLLOUT instead of stalling output
  // draining.
  if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  // Closing at once gives the child end of file immediately for empty input.
  if (in_w.fd >= 0 && pending_input.empty()) in_w.reset();

  int status = 0;
  bool exited = false;
  auto try_reap = [&] {
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    return exited;
  };

  // Pump the pipes until the outputs close and the child has exited.
  while (true) {
    // The loop ends only when both outputs are closed and the child is reaped. A child that exits
    // while a grandchild holds the pipes keeps the loop reading.
    if ((out_r.fd < 0 && err_r.fd < 0) && try_reap()) break;
    int wait_ms = -1;
    // A zero time-out leaves `wait_ms` at -1, so poll blocks until something happens.
    if (options.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_pid = -1;
    if (out_r.fd >= 0) fds[idx_out = n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[idx_err = n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[idx_in = n++] = {in_w.fd, POLLOUT, 0};
    // With no output left to read, the loop waits for exit: a pidfd becomes readable when the
    // child ends, or else poll ticks every 10 ms to retry waitpid.
    if (out_r.fd < 0 && err_r.fd < 0) {
      if (pidfd.fd >= 0) {
        fds[idx_pid = n++] = {pidfd.fd, POLLIN, 0};
      } else {
        wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
      }
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0 && errno != EINTR) break;
    // Reads at most one buffer per ready stream per pass and closes the descriptor on end of file
    // or a real error.
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      char buf[16384];
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got > 0) {
        // Example: with a limit of 16, 10 bytes held and 20 read, room is 6 and 6 bytes are kept.
        // The rest is read and dropped so the child never blocks on a full pipe.
        std::size_t room =
            options.max_output_bytes > sink.size() ? options.max_output_bytes - sink.size() : 0;
        sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    if (rc > 0) {
      drain(idx_out, out_r, result.out);
      drain(idx_err, err_r, result.err);
      if (idx_in >= 0 && fds[idx_in].revents) {
        // Partial writes shrink `pending_input`. The pipe closes once all input is sent or the
        // write fails, which gives the child end of file.
        ssize_t put = ::write(in_w.fd, pending_input.data(), pending_input.size());
        if (put > 0) pending_input.remove_prefix(static_cast<std::size_t>(put));
        if ((put < 0 && errno != EAGAIN && errno != EINTR) || pending_input.empty()) in_w.reset();
      }
      (void)idx_pid;
    }
  }

  // On time-out the child, or its whole group when it has its own session, gets SIGKILL unless it
  // has already been reaped.
  if (result.timed_out && !try_reap()) {
    signal_tree(pid, options.new_session, SIGKILL);
  }
  // Stdin is closed before the blocking wait so a child still reading input is not left waiting.
  in_w.reset();
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A grandchild that keeps our pipes open must not hold us here.
  out_r.reset();
  err_r.reset();
  result.exit_code = decode_status(status);
  return result;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const StartOptions& options, std::string* error) {
  // A null `error` is redirected to a local so spawn can always write the reason.
  std::string ignored;
  if (!error) error = &ignored;
  Fd in_r, in_w;
  if (options.stdin_pipe && !make_pipe(in_r, in_w)) {
    *error = std::string("cannot create pipe: ") + std::strerror(errno);
    return nullptr;
  }
  // Standard output and error go to the null device, and the working directory stays ours.
  SpawnRequest req{&argv, &options.env, {}, options.new_session, in_r.fd, -1, -1};
  pid_t pid = spawn(req, error);
  if (pid < 0) return nullptr;
  // Ownership of the write end passes to the object. The read end closes when `in_r` leaves scope,
  // after the child has its copy.
  int keep = in_w.fd;
  in_w.fd = -1;
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, keep, options.new_session));
}

bool spawn_detached(const std::vector<std::string>& argv, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (argv.empty()) {
    *error = "empty command";
    return false;
  }
  // Everything the children use is made here: between fork and exec only
  // async-signal-safe calls may run, as other threads may hold allocator locks.
  std::filesystem::path program = argv[0];
  // execve does no PATH search, so a bare name is resolved here before forking.
  if (argv[0].find('/') == std::string::npos) program = find_executable(argv[0]);
  if (program.empty()) {
    *error = argv[0] + ": " + std::strerror(ENOENT);
    return false;
  }
  const std::string program_text = program.string();
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = build_environment({});
  auto argv_c = as_c_array(args);
  auto envp_c = as_c_array(envs);
  // The status pipe is close-on-exec: a successful exec closes it in the program, while a failure
  // writes an errno through it first.
  Fd status_r, status_w;
  if (!make_pipe(status_r, status_w)) {
    *error = std::string("cannot create pipe: ") + std::strerror(errno);
    return false;
  }

  // Twice forked: the middle process ends at once and is reaped here, so the
  // program is nobody's child of ours, outlives us and needs no reaper.
  const pid_t middle = ::fork();
  if (middle < 0) {
    *error = argv[0] + ": " + std::strerror(errno);
    return false;
  }
  if (middle == 0) {
    // Runs in the middle process. Each failure writes its errno to the status pipe and ends with
    // 127.
    const int report = status_w.fd;
    auto fail = [report](int err) {
      (void)!::write(report, &err, sizeof err);
      ::_exit(127);
    };
    const pid_t pid = ::fork();
    if (pid < 0) fail(errno);
    // The middle process exits at once, leaving the grandchild to run the program.
    if (pid > 0) ::_exit(0);
    // The grandchild becomes a session leader, detached from our terminal and process group.
    if (::setsid() < 0) fail(errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Handlers installed here would not survive exec anyway, but ignored signals would. Resetting
    // every signal to default gives the program a clean start.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    // Our standard streams and the close-on-exec status pipe, nothing else.
    if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    ::execve(program_text.c_str(), argv_c.data(), envp_c.data());
    fail(errno);
  }
  // Our write end must be closed, or the read below would never see end of file.
  status_w.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // End of file once the program runs (the pipe closes on exec); an errno if
  // either fork or the exec failed.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(status_r.fd, &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  // A whole int means the fork or the exec failed and reported why.
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    *error = argv[0] + ": " + std::strerror(child_errno);
    return false;
  }
  // No errno arrived, but the middle process did not exit with 0, so its failure is reported
  // generically.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = argv[0] + ": the launching process failed";
    return false;
  }
  return true;
}

ChildProcess::ChildProcess(pid_t pid, int stdin_fd, bool own_group)
    : pid_(pid), own_group_(own_group), stdin_fd_(stdin_fd) {}

// Stdin is closed first so a child that stops on end of file can exit. A child still running after
// that gets terminate with a 200 ms grace.
ChildProcess::~ChildProcess() {
  close_stdin();
  // Never leave a zombie or an orphan we started.
  if (!reap(false)) terminate(std::chrono::milliseconds(200));
}

// Returns true once a status is known; it is cached, so later calls do not wait again. With
// `block` false it only polls.
bool ChildProcess::reap(bool block) {
  // One reaper at a time: a second waitpid would see ECHILD and lose the status.
  std::lock_guard lock(mutex_);
  if (status_) return true;
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc == pid_) {
    status_ = decode_status(status);
    return true;
  }
  // waitpid failing, for example with ECHILD, records -1 and counts as reaped.
  if (rc < 0) {
    status_ = -1;  // not ours any more (already reaped elsewhere)
    return true;
  }
  return false;
}

void ChildProcess::close_stdin() {
  std::lock_guard lock(mutex_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<int> ChildProcess::status() {
  std::lock_guard lock(mutex_);
  return status_;
}

// This polls and may reap, so a finished child is collected as a side effect.
bool ChildProcess::running() { return !reap(false); }

std::optional<int> ChildProcess::exit_code() {
  reap(false);
  return status();
}

// On time-out it returns nothing and leaves the child running. Waiting is by pidfd readiness where
// available, else in sleeps of at most 10 ms.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (reap(false)) return status();
  Fd pidfd(open_pidfd(pid_));
  const auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd.fd >= 0) {
      pollfd p{pidfd.fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  return status();
}

// When the child is already reaped, only its group members are killed. Otherwise it sends SIGTERM,
// waits up to `grace`, then sends SIGKILL and does a blocking reap.
void ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (reap(false)) {
    // The leader is gone; members of its group may still run.
    if (own_group_) ::kill(-pid_, SIGKILL);
    return;
  }
  signal_tree(pid_, own_group_, SIGTERM);
  if (!wait(grace)) {
    signal_tree(pid_, own_group_, SIGKILL);
    // Blocking here is acceptable because SIGKILL cannot be caught.
    reap(true);
  } else if (own_group_) {
    ::kill(-pid_, SIGKILL);
  }
}

void terminate_process_tree(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  // Only a process that leads its own group, where the group id equals the pid, has its group
  // signalled.
  const bool group = ::getpgid(pid) == pid;
  signal_tree(pid, group, SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    // Signal 0 only probes; ESRCH means the process no longer exists.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return;
    // A zombie child of ours still answers kill(0); treat it as gone.
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Sent once the deadline passes with the process still present.
  signal_tree(pid, group, SIGKILL);
}

std::unique_ptr<PipedChild> PipedChild::start(const std::vector<std::string>& argv,
                                              std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  // A write to a child that went away must fail, not end the program.
  static std::once_flag once;
  // Ignoring SIGPIPE is process-wide, done on the first start only. Children do not inherit it
  // because spawn resets their signals.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  Fd in_r, in_w, out_r, out_w;
  if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w)) {
    *error = std::string("cannot create pipe: ") + std::strerror(errno);
    return nullptr;
  }
  const std::map<std::string, std::string> no_changes;
  // The child always gets its own session, so terminate can signal its whole group. Its standard
  // error goes to the null device.
  SpawnRequest req{&argv, &no_changes, {}, true, in_r.fd, out_w.fd, -1};
  const pid_t pid = spawn(req, error);
  if (pid < 0) return nullptr;
  // Both kept ends move into the object. The child's ends close with their Fd holders on return.
  std::unique_ptr<PipedChild> child(new PipedChild(pid, in_w.fd, out_r.fd));
  in_w.fd = -1;
  out_r.fd = -1;
  return child;
}

PipedChild::~PipedChild() { terminate(std::chrono::milliseconds(200)); }

// A zero or failed write ends with false. So does a closed input, unless `text` is empty.
bool PipedChild::write_all(std::string_view text) {
  while (!text.empty() && in_fd_ >= 0) {
    const ssize_t n = ::write(in_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return text.empty();
}

PipedChild::ReadResult PipedChild::read_some(std::string& into, std::chrono::milliseconds timeout) {
  if (out_fd_ < 0) return ReadResult::end;
  pollfd p{out_fd_, POLLIN, 0};
  int ready;
  const auto deadline = Clock::now() + timeout;
  do {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Negative remaining time is clamped to 0, so a late retry after EINTR only checks readiness.
    ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return ReadResult::failed;
  if (ready == 0) return ReadResult::timed_out;
  char buffer[4096];
  ssize_t n;
  do {
    // A single read of up to 4096 bytes, so a reply may arrive over several calls.
    n = ::read(out_fd_, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ReadResult::failed;
  if (n == 0) return ReadResult::end;
  into.append(buffer, static_cast<std::size_t>(n));
  return ReadResult::data;
}

// The pipes close first so the child reads end of file. `reaped_` makes every later call a no-op
// after the first.
void PipedChild::terminate(std::chrono::milliseconds grace) {
  for (int* fd : {&in_fd_, &out_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (reaped_) return;
  reaped_ = true;
  int status = 0;
  // Already exited: only surviving group members are killed.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    ::kill(-pid_, SIGKILL);  // the leader is gone; members of its group may still run
    return;
  }
  signal_tree(pid_, true, SIGTERM);
  Fd pidfd(open_pidfd(pid_));
  const auto deadline = Clock::now() + grace;
  while (true) {
    const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    // A waitpid error other than EINTR, such as the child being reaped elsewhere, is treated as
    // the child being gone.
    if (rc == pid_ || (rc < 0 && errno != EINTR)) {
      ::kill(-pid_, SIGKILL);
      return;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (pidfd.fd >= 0) {
      pollfd p{pidfd.fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  // Grace is over: the group is killed and then reaped with a blocking wait.
  signal_tree(pid_, true, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// A name containing a slash is checked directly. Otherwise each PATH entry is tried, or a default
// list when PATH is unset.
std::filesystem::path find_executable(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos)
    return ::access(name.c_str(), X_OK) == 0 ? std::filesystem::path(name)
                                             : std::filesystem::path();
  const char* path_env = std::getenv("PATH");
  std::string_view rest = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry means the current directory. Example: "a::b" tries "a", then ".", then "b".
    if (dir.empty()) dir.assign(1, '.');
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace tarvolo
