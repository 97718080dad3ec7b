/*
 * Runs a fake phone program as a child process joined to this one by a Unix socketpair, and hands
 * out the parent's end as a packet link. start and start_kernel_phone only turn the options into
 * arguments; both pass them to spawn, which puts the child's end on descriptor 3 before exec. The
 * object owns the child's pid and, until take_link or take_tls_link moves it out, the parent's
 * socket. kill and the destructor reap the child, and the destructor closes a socket that was
 * never taken.
 */
#include "fakes/tunnel/fake_tunnel_device_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/process.h"
#include "engine/ios/record_packet_link.h"
#include "fakes/tunnel/tls_channel.h"

extern char** environ;

namespace tarvolo::testing {

// The fake reads its end of the link from this descriptor.
constexpr int CHILD_LINK_FD = 3;

std::unique_ptr<FakeTunnelDeviceProcess> FakeTunnelDeviceProcess::start(
    const std::string& program, const FakeTunnelDeviceOptions& options, std::string* error) {
  std::vector<std::string> args = {
      program,        "--fd",       std::to_string(CHILD_LINK_FD),    "--prefix",
      options.prefix, "--rsd-port", std::to_string(options.rsd_port), "--mode",
      options.mode};
  // Each extra port becomes one "--port port:mode" argument, e.g. {50101, "dtx"} gives "--port
  // 50101:dtx".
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
  return spawn(args, options, error);
}

std::unique_ptr<FakeTunnelDeviceProcess> FakeTunnelDeviceProcess::start_kernel_phone(
    const std::string& program, const FakeTunnelDeviceOptions& options, std::string* error) {
  std::vector<std::string> args = {program,
                                   "--fd",
                                   std::to_string(CHILD_LINK_FD),
                                   "--host-cert",
                                   options.host_cert_path,
                                   "--prefix",
                                   options.prefix,
                                   "--rsd-port",
                                   std::to_string(options.rsd_port)};
  // Only the first port whose mode is "dtx" is passed; no other extra port reaches this program.
  for (const auto& [port, mode] : options.extra_ports)
    if (mode == "dtx") {
      args.insert(args.end(), {"--dtx-port", std::to_string(port)});
      break;
    }
  if (!options.udid.empty()) args.insert(args.end(), {"--udid", options.udid});
  if (options.bulk_port)
    args.insert(args.end(), {"--bulk-port", std::to_string(options.bulk_port)});
  if (!options.image_ticket.empty())
    args.insert(args.end(), {"--image-ticket", options.image_ticket});
  if (!options.log_path.empty()) args.insert(args.end(), {"--log", options.log_path});
  return spawn(args, options, error);
}

std::string FakeTunnelDeviceProcess::kernel_phone_unavailable(const std::string& program) {
  // The probe runs on the first call only; its answer, for the program given then, is returned to
  // every later call.
  static const std::string reason = [&] {
    ProcessOptions probe;
    probe.timeout = std::chrono::seconds(10);
    const ProcessResult result = run_process({program, "--probe"}, probe);
    if (result.ok()) return std::string();
    const std::string text = result.started ? result.err : result.start_error;
    return "no private network namespace with a TUN device here: " + text;
  }();
  return reason;
}

std::unique_ptr<ios::PacketLink> FakeTunnelDeviceProcess::take_tls_link(const TlsIdentity& host) {
  if (fd_ < 0) return nullptr;
  // fd_ becomes -1 before the TLS channel takes the socket, so the destructor never closes it,
  // even when the handshake throws.
  return ios::make_record_packet_link(connect_tls_channel(std::exchange(fd_, -1), host));
}

std::unique_ptr<FakeTunnelDeviceProcess> FakeTunnelDeviceProcess::spawn(
    const std::vector<std::string>& arguments, const FakeTunnelDeviceOptions& options,
    std::string* error) {
  // argv needs mutable char pointers, so the arguments are copied and pointed into; the copy must
  // outlive posix_spawn.
  std::vector<std::string> args = arguments;
  const std::string& program = args.front();
  int fds[2];
  // Both ends are close-on-exec so neither leaks into the child; the child gets its end only
  // through the dup2 below, which clears the flag on the copy.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return nullptr;
  }
  // dup2 onto itself would keep close-on-exec set.
  if (fds[1] == CHILD_LINK_FD) {
    // Descriptor 10 or above keeps the end clear of descriptor 3 and the standard ones.
    const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[1]);
    fds[1] = moved;
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], CHILD_LINK_FD);
  // Inherited descriptors above 3 are closed in the child, leaving it stdio and its link.
  posix_spawn_file_actions_addclosefrom_np(&actions, CHILD_LINK_FD + 1);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, hence strerror(rc) below.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The child's end is already closed in the parent; on failure the parent's end is closed as
  // well.
  if (rc != 0) {
    ::close(fds[0]);
    *error = program + ": " + std::strerror(rc);
    return nullptr;
  }
  return std::unique_ptr<FakeTunnelDeviceProcess>(
      new FakeTunnelDeviceProcess(pid, fds[0], options));
}

FakeTunnelDeviceProcess::~FakeTunnelDeviceProcess() {
  kill();
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<ios::PacketLink> FakeTunnelDeviceProcess::take_link() {
  if (fd_ < 0) return nullptr;
  // Exchanging fd_ for -1 makes a second call return null and keeps the destructor off the socket
  // the link now owns.
  return std::make_unique<ios::SocketPacketLink>(std::exchange(fd_, -1));
}

void FakeTunnelDeviceProcess::kill() {
  // pid_ is -1 after a first kill, so later calls, the destructor's included, do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // waitpid is retried while a signal interrupts it, so the child is reaped.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace tarvolo::testing
