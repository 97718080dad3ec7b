#include "shell/startup.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <typeinfo>

#include "api/app.h"
#include "common/desktop_runtime.h"
#include "common/process.h"
#include "common/text.h"

namespace tarvolo {
namespace {

std::string short_type_name(const std::exception& e) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

std::optional<long long> parse_decimal_integer(const std::string& text) {
  std::string s = trim(text);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(s[j]))) return std::nullopt;
  try {
    return std::stoll(s);
  } catch (const std::exception&) {
    return std::nullopt;  // beyond 64 bits: no real process id or size
  }
}

ParsedEntry parse_entry_arguments(const std::vector<std::string>& argv) {
  ParsedEntry parsed;
  if (argv.size() != 8 || argv[1] != "--apply-macos-update") return parsed;
  auto pid = parse_decimal_integer(argv[4]);
  auto size = parse_decimal_integer(argv[7]);
  if (!pid || !size) {
    parsed.mode = EntryMode::bad_apply_arguments;
    return parsed;
  }
  parsed.mode = EntryMode::apply_update;
  parsed.apply = {argv[2], argv[3], *pid, argv[5], argv[6], *size};
  return parsed;
}

bool running_from_macos_disk_image_for(const std::string& platform, bool packaged,
                                       const std::string& executable) {
  if (platform != "darwin" || !packaged) return false;
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(executable, ec);
  if (ec) resolved = std::filesystem::absolute(executable, ec);
  const std::string p = resolved.generic_string();
  return p == "/Volumes" || p.rfind("/Volumes/", 0) == 0;
}

bool running_from_macos_disk_image(std::optional<std::string> executable) {
  if (!executable) {
    std::error_code ec;
    executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  }
  return running_from_macos_disk_image_for(platform_key(), is_packaged_run(), *executable);
}

std::string macos_install_alert_script() {
  std::string message =
      "請先將 Tarvolo 拖到 Applications，再從「應用程式」開啟。"
      "Tarvolo 已內建所有需要的元件，不必另外安裝任何東西。";
  std::string escaped;
  for (char c : message) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '"')
      escaped += "\\\"";
    else
      escaped += c;
  }
  return "display alert \"請先安裝 Tarvolo\" message \"" + escaped +
         "\" as critical buttons {\"好\"} default button \"好\"";
}

void show_macos_install_required() {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  ProcessResult r = run_process({"osascript", "-e", macos_install_alert_script()}, options);
  if (!r.started) {
    std::printf("無法顯示安裝提示：%s\n", r.start_error.c_str());
  } else if (r.timed_out) {
    std::printf("無法顯示安裝提示：%s\n", "osascript timed out after 30 seconds");
  } else if (r.exit_code != 0) {
    std::string detail = trim(r.err);
    if (detail.empty()) detail = trim(r.out);
    std::printf("無法顯示安裝提示：%s\n", detail.c_str());
  }
}

int find_free_port(int start) {
  for (int port = start; port < start + PORT_RANGE_SIZE; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) return port;
  }
  throw StartupError("找不到可用的本機連接埠（已檢查 " + std::to_string(start) + "-" +
                     std::to_string(start + PORT_RANGE_SIZE - 1) + "）。");
}

void StartupRecord::set_error(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::optional<std::string> StartupRecord::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool StartupRecord::set_server(std::shared_ptr<api::ApiApp> server) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  server_ = std::move(server);
  return true;
}

std::shared_ptr<api::ApiApp> StartupRecord::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return nullptr;
  closed_ = true;
  return server_;
}

std::shared_ptr<api::ApiApp> StartupRecord::server() const {
  std::lock_guard lock(mutex_);
  return server_;
}

void run_server_thread(int port, std::shared_ptr<StartupRecord> record,
                       std::function<std::unique_ptr<api::ApiApp>()> load) {
  try {
    std::shared_ptr<api::ApiApp> app = load();
    if (!app->bind(port))
      throw std::system_error(errno ? errno : EADDRINUSE, std::generic_category(),
                              "127.0.0.1:" + std::to_string(port) + " 無法綁定");
    if (!record->set_server(app)) return;  // the application is already closing
    if (!app->serve()) throw std::runtime_error("本機服務意外停止");
  } catch (const std::exception& e) {
    record->set_error(short_type_name(e) + ": " + e.what());
  }
}

void wait_until_ready(int port, const StartupRecord& record, const ReadinessOptions& options) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(options.request_timeout);
  client.set_read_timeout(options.request_timeout);
  client.set_write_timeout(options.request_timeout);
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (auto error = record.error()) throw StartupError("Tarvolo 本機服務啟動失敗：" + *error);
    auto res = client.Get("/healthz");
    if (res && res->status >= 200 && res->status < 300) return;
    std::this_thread::sleep_for(options.pause);
  }
  throw StartupError("Tarvolo 本機服務啟動逾時（30 秒），請重新開啟應用程式。");
}

bool open_in_browser(const std::string& url) {
#if defined(__APPLE__)
  std::vector<std::string> argv = {"open", url};
#else
  std::vector<std::string> argv = {"xdg-open", url};
#endif
  ProcessOptions options;
  options.timeout = std::chrono::seconds(10);
  options.output = ProcessOutput::discard;
  ProcessResult r = run_process(argv, options);
  return r.ok();
}

}  // namespace tarvolo
