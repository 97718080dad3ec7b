/*
 * Drives adb for wireless debugging. Each WiFiADB method runs one or a few adb commands through
 * run_adb with a timeout in seconds and reads stdout and stderr together. Every outcome,
 * exceptions included, becomes a result carrying a user-facing message. connect and disconnect
 * maintain the mutex-guarded list of Wi-Fi targets, which wifi_devices and get_adb_status read;
 * pairing never adds a target. enable_tcpip waits through the injected pause before asking the
 * phone for its address.
 */
#include "engine/android/wifi_adb.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/console.h"
#include "common/text.h"
#include "engine/android/adb_output.h"
#include "engine/android/adb_tools.h"

namespace tarvolo {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// adb prints some answers on stdout and some on stderr; both count.
std::string combined(const AdbRunResult& r) { return trim(r.out + r.err); }

// The folder is canonicalised, but the path is compared as given, element by element; this matches
// whole names, so "tools2/adb" is not within "tools". An empty last element of the folder, as a
// trailing separator gives, is skipped. A folder that cannot be resolved answers false.
bool is_within(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec || root.empty()) return false;
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string system_name() {
#if defined(_WIN32)
  return "Windows";
#else
  // Elsewhere the name is uname's sysname, such as "Linux" or "Darwin".
  utsname u{};
  ::uname(&u);
  return u.sysname;
#endif
}

}  // namespace

WiFiADB::WiFiADB(Pause pause)
    : pause_(pause ? std::move(pause)
                   : Pause([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })) {}

void WiFiADB::add_device(const std::string& target) {
  // The lock lets request threads add at once; a target already present keeps its first position.
  std::lock_guard lock(mutex_);
  if (std::find(wifi_devices_.begin(), wifi_devices_.end(), target) == wifi_devices_.end())
    wifi_devices_.push_back(target);
}

WiFiAdbOutcome WiFiADB::pair(const std::string& ip, int port, const std::string& code) {
  const std::string target = ip + ":" + std::to_string(port);
  console_line("  📶 WiFi ADB 配對: " + target);
  try {
    const AdbRunResult r = run_adb({"pair", target, code}, 15);
    const std::string output = combined(r);
    console_line("     結果: " + output);
    // The text is lowercased so that adb's capitalisation does not matter; success needs exit code
    // 0 as well as one of the words.
    const std::string low = ascii_lower(output);
    if (r.exit_code == 0 && (contains(low, "success") || contains(low, "paired")))
      return {true, "配對成功: " + target};
    return {false, "配對失敗: " + output};
  } catch (const AdbTimeoutError&) {
    return {false, "配對超時（15秒），請確認配對碼是否正確"};
  } catch (const AdbNotFoundError& e) {
    return {false, e.what()};
  } catch (const std::exception& e) {
    return {false, std::string("配對錯誤: ") + e.what()};
  }
}

WiFiConnectResult WiFiADB::connect(const std::string& ip, int port) {
  const std::string target = ip + ":" + std::to_string(port);
  console_line("  📶 WiFi ADB 連接: " + target);
  try {
    // adb connect exits with 0 even when it could not connect; only the text tells.
    const AdbRunResult r = run_adb({"connect", target}, 10);
    const std::string output = combined(r);
    console_line("     結果: " + output);
    const std::string low = ascii_lower(output);
    // This is checked first because "already connected" also contains "connected"; both branches
    // record the target.
    if (contains(low, "already connected")) {
      add_device(target);
      return {true, "已連接（先前）: " + target, target};
    }
    // Any answer containing "connected" counts as success unless it also contains "cannot".
    if (contains(low, "connected") && !contains(low, "cannot")) {
      add_device(target);
      return {true, "已連接: " + target, target};
    }
    return {false, "連接失敗: " + output, ""};
  } catch (const AdbTimeoutError&) {
    return {false, "連接超時，請確認 IP 和 Port", ""};
  } catch (const AdbNotFoundError& e) {
    return {false, e.what(), ""};
  } catch (const std::exception& e) {
    return {false, std::string("連接錯誤: ") + e.what(), ""};
  }
}

WiFiAdbOutcome WiFiADB::disconnect(const std::string& serial) {
  // adb's answer is not examined, so the serial leaves the list whenever adb could be run.
  try {
    (void)run_adb({"disconnect", serial}, 5);
  } catch (const std::exception& e) {
    return {false, std::string("中斷失敗: ") + e.what()};
  }
  {
    std::lock_guard lock(mutex_);
    wifi_devices_.erase(std::remove(wifi_devices_.begin(), wifi_devices_.end(), serial),
                        wifi_devices_.end());
  }
  return {true, "已中斷: " + serial};
}

TcpipResult WiFiADB::enable_tcpip(const std::string& serial, int port) {
  try {
    const AdbRunResult switched = run_adb({"-s", serial, "tcpip", std::to_string(port)}, 10);
    const std::string output = combined(switched);
    // The answer is judged only by whether it contains "error" in any case.
    if (contains(ascii_lower(output), "error")) return {false, "tcpip 啟用失敗: " + output, "", 0};

    pause_(std::chrono::seconds(1));  // adbd restarts in TCP mode

    // ip route is tried first and ifconfig wlan0 only when it yields no address; an exception from
    // either read ends in the failure result below.
    std::string ip = ip_from_route(run_adb({"-s", serial, "shell", "ip", "route"}, 5).out);
    if (ip.empty())
      ip = ip_from_ifconfig(run_adb({"-s", serial, "shell", "ifconfig", "wlan0"}, 5).out);

    const std::string port_text = std::to_string(port);
    if (!ip.empty()) {
      return {true,
              "WiFi ADB 已啟用！IP: " + ip + ":" + port_text + "\n可拔掉 USB 線，用 WiFi 連接。",
              ip, port};
    }
    // Still ok: the port switch went through and only the address is unknown, so ip stays empty.
    return {true,
            "WiFi ADB 已啟用（port " + port_text +
                "），但無法自動取得 IP。\n請在手機設定中查看 WiFi IP。",
            "", port};
  } catch (const std::exception& e) {
    return {false, std::string("啟用失敗: ") + e.what(), "", 0};
  }
}

AdbStatus WiFiADB::get_adb_status() const {
  std::optional<fs::path> adb;
  try {
    // A search that throws is reported the same as adb not being found.
    adb = _find_adb();
  } catch (const std::exception&) {
    adb.reset();
  }
  bool bundled = false;
  if (adb) {
    const AdbSearchPlaces places = adb_search_places();
    std::error_code ec;
    // Canonicalising lets a link or relative path still count as lying in a tools folder; bundled
    // stays false if it fails.
    const fs::path resolved = fs::weakly_canonical(*adb, ec);
    if (!ec)
      bundled = is_within(places.user_tools_dir, resolved) ||
                is_within(places.resource_tools_dir, resolved);
  }
  AdbStatus status;
  status.installed = adb.has_value();
  status.path = adb ? adb->string() : "";
  status.bundled = bundled;
  status.platform = system_name();
  status.wifi_devices = wifi_devices();
  return status;
}

std::vector<std::string> WiFiADB::wifi_devices() const {
  std::lock_guard lock(mutex_);
  return wifi_devices_;
}

}  // namespace tarvolo
