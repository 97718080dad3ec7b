/*
 * Keeps one long-lived DVT connection to an iPhone for setting and clearing its simulated
 * position. connect picks a tunnel (the userspace one when the strategy calls for it, else a
 * tunneld endpoint for the device), then opens DVT and the location instrument on a dedicated task
 * loop and keeps them in a Link. Each instrument call then runs on that loop within a time budget.
 * fields_mutex_ guards the fields that other threads read, and _state_lock holds connect and
 * disconnect to one at a time. disconnect closes the link on the loop, stops the loop, and parks
 * any loop that will not join.
 */
#include "engine/persistent_gps.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <typeinfo>

#include "common/console.h"
#include "common/desktop_runtime.h"
#include "common/text.h"

namespace tarvolo {
namespace {

bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const char* n) { return text.find(n) != std::string::npos; });
}

// A loop time-out is reported under the fixed name TimeoutError, whatever the loop's own message
// says.
std::string error_text(const std::exception& e) {
  if (dynamic_cast<const LoopTimeout*>(&e)) return "TimeoutError";
  return e.what();
}

class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// Availability is fixed here: with no services, or services reporting unavailable, every connect
// fails at once.
PersistentGPS::PersistentGPS(std::shared_ptr<ios::LocationServices> services,
                             PersistentGpsBudgets budgets)
    : services_(std::move(services)),
      budgets_(budgets),
      _api_available(services_ && services_->available()) {
  if (_api_available)
    console_line("  📡 PersistentGPS: DVT 持久連線模式可用");
  else
    console_line(
        "  ⚠️  PersistentGPS: 持久連線元件不可用，將使用較慢的命令列模式");
}

PersistentGPS::~PersistentGPS() {
  if (_loop) _loop->stop();
}

std::string PersistentGPS::last_error() const {
  std::lock_guard lock(fields_mutex_);
  return _last_error;
}

std::string PersistentGPS::connection_mode() const {
  std::lock_guard lock(fields_mutex_);
  return _connection_mode;
}

void PersistentGPS::set_last_error(std::string text) {
  std::lock_guard lock(fields_mutex_);
  _last_error = std::move(text);
}

nlohmann::ordered_json PersistentGPS::status() const {
  std::lock_guard lock(fields_mutex_);
  return {{"available", _api_available},
          {"connected", _connected.load()},
          {"mode", _connection_mode},
          {"error", _last_error}};
}

// Endpoints are taken in order: the first whose id equals the udid, or whose non-empty id contains
// it or lies within it, wins. Failing that, a lone endpoint is taken even though its id differs,
// and with several none is chosen. Null entries are skipped.
std::shared_ptr<ios::RsdEndpoint> PersistentGPS::_select_rsd(
    const std::vector<std::shared_ptr<ios::RsdEndpoint>>& endpoints, const std::string& udid) {
  for (const auto& endpoint : endpoints) {
    if (!endpoint) continue;
    const std::string id = endpoint->udid();
    if (id == udid) return endpoint;
    if (!id.empty() && (id.find(udid) != std::string::npos || udid.find(id) != std::string::npos))
      return endpoint;
  }
  if (endpoints.size() == 1) return endpoints.front();
  return nullptr;
}

// Checks run in order on the trimmed, lower-cased text, so a message naming developer mode wins
// over one about a lock; anything unmatched keeps the original trimmed text.
std::string PersistentGPS::_friendly_connection_error(const std::string& error,
                                                      const std::string& strategy) {
  const std::string text = ascii_lower(trim_ascii(error));
  if (text.find("developer mode") != std::string::npos)
    return "iPhone 尚未開啟 Developer Mode，請在隱私權與安全性中開啟後重新啟動手機。";
  if (contains_any(text, {"pair", "trust", "invalid host id"}))
    return "iPhone 尚未信任這部電腦。請解鎖手機、重新插線並點選信任。";
  if (contains_any(text, {"locked", "passcode", "password protected"}))
    return "iPhone 目前鎖定，請解鎖後再連線。";
  if (strategy == "privileged_tunnel")
    return "iOS 17.0–17.3 需要舊式管理員 tunnel；建議先將 iPhone 更新到 iOS 17.4 以上。";
  if (contains_any(text, {"device not found", "no device", "connection refused"}))
    return "找不到可用的 iPhone 連線。請使用可傳輸資料的 USB 線並保持手機解鎖。";
  std::string detail = trim(error);
  if (detail.empty()) detail = "ConnectionError";
  return "iPhone 開發者連線建立失敗：" + detail;
}

// A connection to the same udid is reused; one to another udid, or a leftover loop, is torn down
// first.
bool PersistentGPS::connect(const std::string& udid, const std::string& ios_version) {
  if (!_api_available) {
    set_last_error("iOS 連線元件未完整安裝，請重新安裝桌面版。");
    return false;
  }
  std::lock_guard state(_state_lock);
  {
    std::lock_guard lock(fields_mutex_);
    if (_connected && _udid == udid) return true;
  }
  if (_connected || _loop) disconnect();

  const std::string strategy = ios_connection_strategy(ios_version);
  if (strategy == "unsupported") {
    set_last_error("Tarvolo 桌面版目前支援 iOS 17 以上。");
    return false;
  }
  // The link and loop are published before the open so that the cleanup disconnect after a failure
  // finds them and closes whatever part was opened.
  auto link = std::make_shared<Link>();
  {
    std::lock_guard lock(fields_mutex_);
    _last_error.clear();
    _udid = udid;
    link_ = link;
  }
  try {
    auto loop = std::make_shared<TaskLoop>("persistent-gps");
    {
      std::lock_guard lock(fields_mutex_);
      _loop = loop;
    }
    auto services = services_;
    const std::string mode = loop->call<std::string>(
        [services, link, udid, strategy] { return open_link(*services, *link, udid, strategy); },
        budgets_.open);
    {
      std::lock_guard lock(fields_mutex_);
      _connection_mode = mode;
      _last_error.clear();
    }
    // Set only after the mode is stored, so a writer that sees the link connected also finds the
    // loop and the link in place.
    _connected = true;
    console_line("✅ PersistentGPS: DVT 持久連線建立成功（" + mode + "）");
    return true;
  } catch (const std::exception& e) {
    const std::string message = _friendly_connection_error(error_text(e), strategy);
    set_last_error(message);
    console_line("⚠️  PersistentGPS 連線失敗: " + message);
    _connected = false;
    try {
      disconnect();
    } catch (const std::exception& cleanup) {
      console_line(std::string("⚠️  PersistentGPS 清理失敗: ") + cleanup.what());
    }
    return false;
  }
}

std::string PersistentGPS::open_link(ios::LocationServices& services, Link& link,
                                     const std::string& udid, const std::string& strategy) {
  std::shared_ptr<ios::RsdEndpoint> target;
  std::vector<std::string> errors;
  std::string mode;
  // Only the userspace strategy tries its own tunnel; after a failure there, or under any other
  // strategy, the tunneld endpoints are searched, and each failure is collected so that the final
  // error names every attempt.
  if (strategy == "userspace") {
    try {
      link._userspace_tunnel = services.create_userspace_tunnel(udid);
      target = link._userspace_tunnel->open();
      mode = "userspace";
    } catch (const std::exception& e) {
      errors.push_back(std::string("userspace: ") + e.what());
      link._userspace_tunnel.reset();
      target.reset();
    }
  }
  if (!target) {
    try {
      target = _select_rsd(services.list_tunneld_endpoints(), udid);
      if (target) mode = "privileged_tunnel";
    } catch (const std::exception& e) {
      errors.push_back(std::string("tunneld: ") + e.what());
    }
  }
  if (!target) throw ConnectionError(errors.empty() ? "no available tunnel" : join(errors, "; "));

  link._rsd = target;
  // A failure after the tunnel is chosen closes what was opened and rethrows the first error; a
  // failed cleanup is only logged.
  try {
    link._dvt = services.open_dvt(*link._rsd);
    link._location = link._dvt->open_location_instrument();
  } catch (const std::exception&) {
    try {
      close_link(link);
    } catch (const std::exception& cleanup) {
      console_line(std::string("⚠️  DVT 連線失敗後清理不完整: ") + cleanup.what());
    }
    throw;
  }
  return mode;
}

// Runs `action` on the open link's instrument on the loop, within the write
// budget. False when no link is open; throws what the call threw.
bool PersistentGPS::on_instrument(const std::function<void(ios::LocationInstrument&)>& action) {
  // The loop and link are copied under the lock, so a concurrent disconnect cannot free them
  // during the call.
  if (!_connected) return false;
  std::shared_ptr<TaskLoop> loop;
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(fields_mutex_);
    loop = _loop;
    link = link_;
  }
  if (!loop || !link) return false;
  return loop->call<bool>(
      [link, action] {
        if (!link->_location) return false;
        action(*link->_location);
        return true;
      },
      budgets_.write);
}

// Any failed set, a time-out included, tears the whole connection down, so later writes return
// false until a new connect.
bool PersistentGPS::set_location(double lat, double lng) {
  try {
    return on_instrument(
        [lat, lng](ios::LocationInstrument& instrument) { instrument.set(lat, lng); });
  } catch (const std::exception& e) {
    console_line("⚠️  PersistentGPS set 失敗: " + error_text(e) +
                 "，呼叫完整 disconnect 釋放資源");
    disconnect();
    return false;
  }
}

// A failed clear only records its error and keeps the connection.
bool PersistentGPS::clear_location() {
  try {
    return on_instrument([](ios::LocationInstrument& instrument) { instrument.clear(); });
  } catch (const std::exception& e) {
    set_last_error("清除 iPhone 模擬位置失敗：" + error_text(e));
    return false;
  }
}

// Closes the instrument, then DVT, then the userspace tunnel if one exists, else the RSD endpoint.
// Each step runs even when an earlier one threw, all handles are dropped, and one error then lists
// every step that failed.
void PersistentGPS::close_link(Link& link) {
  std::vector<std::string> failures;
  auto step = [&](const char* name, auto&& action) {
    try {
      action();
    } catch (const std::exception& e) {
      failures.push_back(std::string(name) + ": " + e.what());
    }
  };
  if (link._location) step("location", [&] { link._location->close(); });
  if (link._dvt) step("dvt", [&] { link._dvt->close(); });
  if (link._userspace_tunnel)
    step("userspace", [&] { link._userspace_tunnel->close(); });
  else if (link._rsd)
    step("rsd", [&] { link._rsd->close(); });
  link._location.reset();
  link._dvt.reset();
  link._rsd.reset();
  link._userspace_tunnel.reset();
  if (!failures.empty()) throw ConnectionError(join(failures, "; "));
}

void PersistentGPS::forget_link() {
  _connected = false;
  std::lock_guard lock(fields_mutex_);
  link_.reset();
  _udid.clear();
  _connection_mode = "disconnected";
}

// Writes are turned away first, then the link is closed on its own loop within the close budget,
// and the loop is stopped and joined; only then are the link and loop forgotten.
void PersistentGPS::disconnect() {
  std::lock_guard state(_state_lock);
  std::shared_ptr<TaskLoop> loop;
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(fields_mutex_);
    loop = _loop;
    link = link_;
  }
  // Writes see the link closed from here on.
  _connected = false;
  if (loop && loop->running() && link) {
    try {
      loop->call_void([link] { close_link(*link); }, budgets_.close);
    } catch (const std::exception& e) {
      console_line("⚠️  PersistentGPS 斷線清理失敗: " + error_text(e));
    }
  }
  if (loop) {
    loop->stop();
    // A call stuck in the library keeps its own thread and link until it returns.
    if (!loop->join(budgets_.loop_join)) {
      console_line("⚠️  PersistentGPS loop close 失敗: loop thread still busy");
      std::lock_guard lock(fields_mutex_);
      // A zero-second join succeeds only for a loop that has ended, so the finished loops are
      // dropped before this one is parked.
      std::erase_if(retired_loops_, [](const std::shared_ptr<TaskLoop>& old) {
        return old->join(std::chrono::seconds(0));
      });
      retired_loops_.push_back(loop);
    }
  }
  forget_link();
  {
    std::lock_guard lock(fields_mutex_);
    _loop.reset();
  }
  console_line("📡 PersistentGPS: 已斷開");
}

}  // namespace tarvolo
