#include "fakes/tunnel/fake_tunnel_device_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarvolo::testing {

// The fake reads its end of the link from this descriptor.
constexpr int kChildLinkFd = 3;

std::unique_ptr<FakeTunnelDeviceProcess> FakeTunnelDeviceProcess::start(const std::string& program,
                                                                        const FakeTunnelDeviceOptions& options,
                                                                        std::string* error) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return nullptr;
  }
  // dup2 onto itself would keep close-on-exec set.
  if (fds[1] == kChildLinkFd) {
    const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[1]);
    fds[1] = moved;
  }
  std::vector<std::string> args = {program, "--fd", std::to_string(kChildLinkFd), "--prefix", options.prefix,
                                   "--rsd-port", std::to_string(options.rsd_port), "--mode", options.mode};
  for (const auto& [port, mode] : options.extra_ports) {
    args.push_back("--port");
    args.push_back(std::to_string(port) + ":" + mode);
  }
  if (!options.udid.empty()) {
    args.push_back("--udid");
    args.push_back(options.udid);
  }
  if (!options.log_path.empty()) {
    args.push_back("--log");
    args.push_back(options.log_path);
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kChildLinkFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kChildLinkFd + 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    *error = program + ": " + std::strerror(rc);
    return nullptr;
  }
  return std::unique_ptr<FakeTunnelDeviceProcess>(new FakeTunnelDeviceProcess(pid, fds[0], options));
}

FakeTunnelDeviceProcess::~FakeTunnelDeviceProcess() {
  kill();
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<ios::PacketLink> FakeTunnelDeviceProcess::take_link() {
  if (fd_ < 0) return nullptr;
  return std::make_unique<ios::SocketPacketLink>(std::exchange(fd_, -1));
}

void FakeTunnelDeviceProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace tarvolo::testing
