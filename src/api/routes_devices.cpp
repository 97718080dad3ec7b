// Device and Android endpoints.

#include <cmath>

#include "api/app.h"
#include "api/messages.h"
#include "common/text.h"
#include "engine/android/adb_tools.h"
#include "engine/android/platform_tools_download.h"
#include "engine/android/usb_driver.h"
#include "engine/android/wifi_adb.h"
#include "engine/device_setup.h"

namespace tarvolo::api {
namespace {

Json device_summary(const DeviceInfo& info, bool with_connection_type) {
  Json summary{{"udid", info.udid},
               {"name", info.name},
               {"model", info.model},
               {"ios_version", info.ios_version},
               {"platform", platform_name(info.platform)}};
  if (with_connection_type) summary["connection_type"] = info.connection_type;
  return summary;
}

// Android input that cannot be used at all: answered 400 with its message.
class AndroidInputRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text field as trimmed text; numbers and booleans read as their JSON text.
// Arrays and objects are refused rather than written back out.
std::string trimmed_text(const Json& data, const char* key) {
  const Json* value = member(data, key);
  if (!value || value->is_null()) return "";
  if (value->is_structured()) throw AndroidInputRefused(std::string(key) + " 必須是文字。");
  return trim(value->is_string() ? value->get<std::string>() : value->dump());
}

// adb takes these as single arguments: a control character would cut or split
// them, a leading '-' would make them an option.
const std::string& adb_argument(const std::string& value, const char* name) {
  if ((!value.empty() && value.front() == '-') || has_control_character(value))
    throw AndroidInputRefused(std::string(name) + " 不可包含控制字元或以 - 開頭。");
  return value;
}

// Runs an Android handler; refused input answers 400 in the Android envelope.
httplib::Server::Handler android_route(httplib::Server::Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    try {
      handler(req, res);
    } catch (const AndroidInputRefused& e) {
      send_json(res, Json{{"success", false}, {"message", e.what()}}, 400);
    }
  };
}

// A port as a whole number: a JSON number (cut to its whole part) or a text of
// decimal digits with optional blanks around it.
std::optional<long long> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e15) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (value.is_string()) {
    const std::string text = trim(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size() || text.size() > 15) return std::nullopt;
    for (std::size_t j = i; j < text.size(); ++j)
      if (!std::isdigit(static_cast<unsigned char>(text[j]))) return std::nullopt;
    return std::stoll(text);
  }
  return std::nullopt;
}

Json message(bool success, const std::string& text) {
  return Json{{"success", success}, {"message", text}};
}

// The port as a whole number; nullopt when it is not one.
std::optional<long long> port_of(const Json& data, long long fallback) {
  const Json* value = member(data, "port");
  return value ? whole_number(*value) : std::optional<long long>(fallback);
}

// Wireless debugging answers 200 whatever adb did; `success` and the message tell.
Json answer(const WiFiAdbOutcome& r) { return message(r.ok, r.message); }

Json answer(const WiFiConnectResult& r) {
  return Json{{"success", r.ok}, {"message", r.message}, {"serial", r.serial}};
}

Json answer(const TcpipResult& r) {
  Json out = message(r.ok, r.message);
  if (r.ok) {
    out["ip"] = r.ip;
    out["port"] = r.port;
  }
  return out;
}

Json answer(const AdbStatus& s) {
  return Json{{"success", true},        {"adb_installed", s.installed},
              {"adb_path", s.path},     {"adb_bundled", s.bundled},
              {"platform", s.platform}, {"wifi_devices", s.wifi_devices}};
}

// The driver install answers 200 whatever happened; two failures carry a hint
// for the page.
Json answer(const UsbDriverResult& r) {
  Json out = message(r.outcome == UsbDriverOutcome::installed, r.message);
  if (r.outcome == UsbDriverOutcome::driver_missing) out["download_url"] = ANDROID_USB_DRIVER_PAGE;
  if (r.outcome == UsbDriverOutcome::refused) out["need_admin"] = true;
  return out;
}

// A set-up step that is done answers 200; one the user still has to take, 409.
int status_of(const DeviceSetupResult& r) { return r.success ? 200 : 409; }

Json answer(const DeviceSetupResult& r) {
  Json out{{"success", r.success}, {"code", r.code}, {"message", r.message}};
  if (r.devices) {
    Json list = Json::array();
    for (const auto& record : *r.devices) list.push_back(record.to_json());
    out["devices"] = std::move(list);
  }
  if (r.serial) out["serial"] = *r.serial;
  return out;
}

constexpr const char* PORT_RANGE = "Port 必須介於 1 到 65535";
bool port_in_range(long long port) { return port >= 1 && port <= 65535; }

}  // namespace

void register_device_routes(Router& router, LocationSimulator& sim, WiFiADB& wifi_adb) {
  router.get("/api/devices", [&sim](const httplib::Request&, httplib::Response& res) {
    Json devices = Json::array();
    for (auto& record : sim.list_devices()) devices.push_back(std::move(record));
    // Beside the list, not in it: these phones cannot be connected until the user allows it.
    Json unauthorized = Json::array();
    for (auto& record : sim.unauthorized_android_devices())
      unauthorized.push_back(std::move(record));
    send_json(res, Json{{"success", true},
                        {"devices", std::move(devices)},
                        {"unauthorized", std::move(unauthorized)}});
  });

  router.post("/api/devices/connect", [&sim](const httplib::Request& req, httplib::Response& res) {
    const Json data = read_json_strict(req);
    const Json* udid = member(data, "udid");
    const std::string id = udid && udid->is_string() ? udid->get<std::string>() : "";
    if (id.empty()) throw ApiError(400, "缺少 UDID");
    const bool ok = sim.connect_device(id);
    const auto info = sim.device();
    send_json(res, Json{{"success", ok},
                        {"error", ok ? std::string() : sim.connection_error()},
                        {"ios_connection", sim.ios_connection_status()},
                        {"device", ok && info ? device_summary(*info, true) : Json()}});
  });

  router.post("/api/devices/disconnect", [&sim](const httplib::Request&, httplib::Response& res) {
    sim.disconnect_device();
    send_json(res, Json{{"success", true}});
  });

  router.get("/api/devices/status", [&sim](const httplib::Request&, httplib::Response& res) {
    if (!sim.device()) {
      send_json(res, Json{{"connected", false}, {"device", nullptr}});
      return;
    }
    const bool connected = sim.verify_connection();
    const auto info = sim.device();
    send_json(res, Json{{"connected", connected},
                        {"device", connected && info ? device_summary(*info, false) : Json()}});
  });

  router.post("/api/devices/setup-assist", [&sim](const httplib::Request& req,
                                                  httplib::Response& res) {
    const Json data = read_json_lenient(req);
    const Json* platform = member(data, "platform");
    const std::string name = platform && platform->is_string() ? platform->get<std::string>() : "";
    if (name != "ios" && name != "android") {
      send_json(res,
                Json{{"success", false},
                     {"code", "invalid_platform"},
                     {"message", "請選擇 iPhone 或 Android。"}},
                400);
      return;
    }
    DeviceSetupDeps deps;
    deps.ios_services = sim.deps().device_services;
    const DeviceSetupResult result = prepare_device_setup(name, deps);
    send_json(res, answer(result), status_of(result));
  });

  router.get("/api/android/status", [&wifi_adb](const httplib::Request&, httplib::Response& res) {
    send_json(res, answer(wifi_adb.get_adb_status()));
  });

  router.post("/api/android/wifi-pair",
              android_route([&wifi_adb](const httplib::Request& req, httplib::Response& res) {
                const Json data = read_json_strict(req);
                const std::string ip = trimmed_text(data, "ip");
                const std::string code = trimmed_text(data, "code");
                const Json* port_value = member(data, "port");
                const bool port_empty =
                    !port_value || port_value->is_null() ||
                    (port_value->is_string() && port_value->get<std::string>().empty()) ||
                    (port_value->is_number() && port_value->get<double>() == 0) ||
                    (port_value->is_boolean() && !port_value->get<bool>());
                if (ip.empty() || code.empty() || port_empty)
                  return send_json(res, message(false, "請輸入 IP、Port 和配對碼"));
                const auto port = port_of(data, 0);
                if (!port) return send_json(res, message(false, PORT_NOT_A_NUMBER));
                if (!port_in_range(*port)) return send_json(res, message(false, PORT_RANGE));
                send_json(res, answer(wifi_adb.pair(adb_argument(ip, "IP"), static_cast<int>(*port),
                                                    adb_argument(code, "配對碼"))));
              }));

  router.post("/api/android/wifi-connect",
              android_route([&wifi_adb](const httplib::Request& req, httplib::Response& res) {
                const Json data = read_json_strict(req);
                const auto port = port_of(data, 5555);
                if (!port) return send_json(res, message(false, PORT_NOT_A_NUMBER));
                const std::string ip = trimmed_text(data, "ip");
                if (ip.empty()) return send_json(res, message(false, "請輸入裝置 IP"));
                if (!port_in_range(*port)) return send_json(res, message(false, PORT_RANGE));
                send_json(
                    res, answer(wifi_adb.connect(adb_argument(ip, "IP"), static_cast<int>(*port))));
              }));

  router.post("/api/android/wifi-disconnect",
              android_route([&wifi_adb](const httplib::Request& req, httplib::Response& res) {
                const Json data = read_json_strict(req);
                const std::string serial = trimmed_text(data, "serial");
                if (serial.empty()) return send_json(res, message(false, SERIAL_MISSING));
                send_json(res, answer(wifi_adb.disconnect(adb_argument(serial, "serial"))));
              }));

  router.post("/api/android/enable-wifi",
              android_route([&wifi_adb](const httplib::Request& req, httplib::Response& res) {
                const Json data = read_json_strict(req);
                const auto port = port_of(data, 5555);
                if (!port) return send_json(res, message(false, PORT_NOT_A_NUMBER));
                const std::string serial = trimmed_text(data, "serial");
                if (serial.empty()) return send_json(res, message(false, SERIAL_MISSING));
                if (!port_in_range(*port)) return send_json(res, message(false, PORT_RANGE));
                send_json(res, answer(wifi_adb.enable_tcpip(adb_argument(serial, "serial"),
                                                            static_cast<int>(*port))));
              }));

  router.post("/api/android/install-driver", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, answer(install_windows_usb_driver()));
  });

  router.post("/api/android/download-adb", [](const httplib::Request&, httplib::Response& res) {
    if (auto found = _find_adb()) {
      send_json(res, Json{{"success", true},
                          {"message", "ADB 已存在: " + found->string()},
                          {"path", found->string()}});
      return;
    }
    if (!download_platform_tools())
      return send_json(res, message(false, "ADB 下載失敗，請手動安裝"));
    const auto found = _find_adb();
    send_json(res, Json{{"success", true},
                        {"message", "ADB 下載完成！"},
                        {"path", found ? found->string() : ""}});
  });

  router.post("/api/android/wifi-toggle", [&sim](const httplib::Request& req,
                                                 httplib::Response& res) {
    const Json data = read_json_strict(req);
    const Json* action_value = member(data, "action");
    const std::string action =
        action_value && action_value->is_string() ? action_value->get<std::string>() : "disable";
    const auto info = sim.device();
    if (!info || info->platform != DevicePlatform::android)
      return send_json(res, message(false, "未連接 Android 裝置"));
    // Only an explicit "enable" turns Wi-Fi on; anything else is read as off.
    const bool enable = action == "enable";
    try {
      const AdbRunResult r =
          run_adb({"-s", info->udid, "shell", "svc", "wifi", enable ? "enable" : "disable"}, 5.0);
      if (r.exit_code != 0) {
        return send_json(res, message(false, "WiFi 切換失敗: " + trim(r.err)));
      }
      send_json(res, Json{{"success", true},
                          {"message", std::string("WiFi 已") + (enable ? "開啟" : "關閉")},
                          {"wifi_on", enable}});
    } catch (const std::exception& e) {
      send_json(res, message(false, std::string("WiFi 切換錯誤: ") + e.what()));
    }
  });
}

}  // namespace tarvolo::api
