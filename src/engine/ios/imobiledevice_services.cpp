/*
 * Implements the device-services layer on libimobiledevice and libusbmuxd. ImobiledeviceServices
 * lists usbmux devices and opens lockdown sessions; each session is returned as an
 * ImobiledeviceLockdown that owns its idevice and lockdownd handles until close. Lockdown answers
 * become JSON through plist_to_json. throw_lockdown rethrows every lockdownd failure as a
 * DeviceServicesError whose type name sorts the code into groups such as not paired or connection
 * failed. Without automatic pairing, a session starts with the HostID from usbmuxd's stored pair
 * record, so a phone with no record fails instead of showing the trust prompt.
 */
#include "engine/ios/imobiledevice_services.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/property_list_service.h>
#include <plist/plist.h>
#include <usbmuxd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace tarvolo::ios {
namespace {

// Label sent to lockdownd as the client name whenever a lockdown client is created.
constexpr const char* CLIENT_LABEL = "tarvolo";
// Lockdown domain and key that are queried together for the Developer Mode flag, which must come
// back as a boolean.
constexpr const char* AMFI_DOMAIN = "com.apple.security.mac.amfi";
constexpr const char* DEVELOPER_MODE_KEY = "DeveloperModeStatus";
// Service started to ask iOS to show the Developer Mode switch; its answer must arrive within
// AMFI_ANSWER_TIMEOUT_MS.
constexpr const char* AMFI_SERVICE = "com.apple.amfi.lockdown";
constexpr unsigned AMFI_ANSWER_TIMEOUT_MS = 10000;

// Lets Plist own a libplist node, so it is freed with plist_free on every exit, throws included.
struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// Copies a malloc'd C string from libplist into a std::string and frees it; a null pointer yields
// an empty string.
std::string take_c_string(char* text) {
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

// Converts a plist tree recursively: dictionaries become objects, arrays arrays, and strings,
// booleans, unsigned integers and reals their JSON counterparts; a null node and every other type
// become JSON null.
nlohmann::json plist_to_json(plist_t node) {
  if (!node) return nullptr;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      nlohmann::json object = nlohmann::json::object();
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      while (iter) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iter, &key, &value);
        // A null key from the iterator marks the end of the dictionary; the iterator is then freed
        // with std::free.
        if (!key) break;
        object[take_c_string(key)] = plist_to_json(value);
      }
      std::free(iter);
      return object;
    }
    case PLIST_ARRAY: {
      nlohmann::json array = nlohmann::json::array();
      // Items keep their array order; the size is read once, before the loop.
      for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i)
        array.push_back(plist_to_json(plist_array_get_item(node, i)));
      return array;
    }
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      return take_c_string(text);
    }
    case PLIST_BOOLEAN: {
      uint8_t flag = 0;
      plist_get_bool_val(node, &flag);
      return flag != 0;
    }
    case PLIST_UINT: {
      uint64_t number = 0;
      plist_get_uint_val(node, &number);
      return number;
    }
    case PLIST_REAL: {
      double number = 0;
      plist_get_real_val(node, &number);
      return number;
    }
    default:
      return nullptr;  // data, dates and keyed archives are never read
  }
}

// Picks a type name from the lockdownd code, for example LOCKDOWN_E_MISSING_PAIR_RECORD gives
// "NotPairedError", and builds the message "<what>: <library text> (<code>)"; codes that are not
// listed keep "LockdownError".
[[noreturn]] void throw_lockdown(lockdownd_error_t error, const std::string& what) {
  std::string type = "LockdownError";
  switch (error) {
    case LOCKDOWN_E_PASSWORD_PROTECTED:
      type = "PasswordRequiredError";
      break;
    case LOCKDOWN_E_USER_DENIED_PAIRING:
      type = "UserDeniedPairingError";
      break;
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
      type = "PairingDialogResponsePendingError";
      break;
    case LOCKDOWN_E_INVALID_HOST_ID:
    case LOCKDOWN_E_MISSING_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_PAIR_RECORD:
    case LOCKDOWN_E_PAIRING_FAILED:
      type = "NotPairedError";
      break;
    case LOCKDOWN_E_MUX_ERROR:
    case LOCKDOWN_E_RECEIVE_TIMEOUT:
    case LOCKDOWN_E_SSL_ERROR:
      type = "ConnectionFailedError";
      break;
    case LOCKDOWN_E_INVALID_SERVICE:
    case LOCKDOWN_E_MISSING_SERVICE:
    case LOCKDOWN_E_SERVICE_PROHIBITED:
      type = "InvalidServiceError";
      break;
    default:
      break;
  }
  throw DeviceServicesError(
      type, what + ": " + lockdownd_strerror(error) + " (" + std::to_string(error) + ")");
}

// HostID of this computer's pair record for the phone, empty when there is none.
std::string stored_host_id(const std::string& serial) {
  char* data = nullptr;
  uint32_t size = 0;
  // A failed read or an empty answer means there is no pair record, reported as an empty HostID.
  if (usbmuxd_read_pair_record(serial.c_str(), &data, &size) < 0 || !data) return {};
  plist_t record = nullptr;
  plist_from_memory(data, size, &record);
  std::free(data);
  // Owns the parsed record so it is freed whichever return follows; a record that is not a
  // dictionary, or a HostID that is not a string, also gives an empty string.
  Plist owned(record);
  plist_t host = record && plist_get_node_type(record) == PLIST_DICT
                     ? plist_dict_get_item(record, "HostID")
                     : nullptr;
  if (!host || plist_get_node_type(host) != PLIST_STRING) return {};
  char* text = nullptr;
  plist_get_string_val(host, &text);
  return take_c_string(text);
}

// Owns the device and lockdown handles handed over by open_lockdown; close releases both, and the
// destructor does so if close was not called.
class ImobiledeviceLockdown final : public LockdownClient {
 public:
  ImobiledeviceLockdown(idevice_t device, lockdownd_client_t client)
      : device_(device), client_(client) {}
  ~ImobiledeviceLockdown() override { close(); }

  nlohmann::json all_values() override {
    plist_t node = nullptr;
    // A null domain and key ask lockdownd for all its values at once.
    lockdownd_error_t rc = lockdownd_get_value(client_, nullptr, nullptr, &node);
    Plist owned(node);
    if (rc != LOCKDOWN_E_SUCCESS) throw_lockdown(rc, "GetValue");
    nlohmann::json values = plist_to_json(node);
    // An answer that is not a dictionary is reported as an empty object, so callers can always
    // look keys up.
    return values.is_object() ? values : nlohmann::json::object();
  }

  bool developer_mode_status() override {
    plist_t node = nullptr;
    lockdownd_error_t rc = lockdownd_get_value(client_, AMFI_DOMAIN, DEVELOPER_MODE_KEY, &node);
    Plist owned(node);
    if (rc != LOCKDOWN_E_SUCCESS) throw_lockdown(rc, DEVELOPER_MODE_KEY);
    // A missing or non-boolean value is an error rather than false, so callers can tell unknown
    // from off.
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN)
      throw DeviceServicesError("DeveloperModeError",
                                std::string(DEVELOPER_MODE_KEY) + " is not a boolean");
    uint8_t flag = 0;
    plist_get_bool_val(node, &flag);
    return flag != 0;
  }

  void reveal_developer_mode() override {
    lockdownd_service_descriptor_t service = nullptr;
    lockdownd_error_t rc = lockdownd_start_service(client_, AMFI_SERVICE, &service);
    if (rc != LOCKDOWN_E_SUCCESS) {
      // The descriptor is freed on the failure path too, before throw_lockdown leaves the
      // function.
      lockdownd_service_descriptor_free(service);
      throw_lockdown(rc, AMFI_SERVICE);
    }
    property_list_service_client_t amfi = nullptr;
    property_list_service_error_t prc = property_list_service_client_new(device_, service, &amfi);
    // The descriptor is only needed to connect, so it is freed before the connection result is
    // checked.
    lockdownd_service_descriptor_free(service);
    if (prc != PROPERTY_LIST_SERVICE_E_SUCCESS)
      throw DeviceServicesError(
          "ConnectionFailedError",
          std::string(AMFI_SERVICE) + ": cannot connect (" + std::to_string(prc) + ")");
    // From here on the AMFI client is freed on every exit, the throws below included.
    std::unique_ptr<property_list_service_private, decltype(&property_list_service_client_free)>
        owned_amfi(amfi, &property_list_service_client_free);

    Plist request(plist_new_dict());
    plist_dict_set_item(request.get(), "action", plist_new_uint(0));  // 0: reveal the switch
    prc = property_list_service_send_xml_plist(amfi, request.get());
    plist_t answer = nullptr;
    // The receive only runs when the send succeeded, so prc holds whichever step failed first.
    if (prc == PROPERTY_LIST_SERVICE_E_SUCCESS)
      prc = property_list_service_receive_plist_with_timeout(amfi, &answer, AMFI_ANSWER_TIMEOUT_MS);
    Plist owned_answer(answer);
    if (prc != PROPERTY_LIST_SERVICE_E_SUCCESS)
      throw DeviceServicesError(
          "ConnectionFailedError",
          std::string(AMFI_SERVICE) + ": no answer (" + std::to_string(prc) + ")");
    const nlohmann::json reply = plist_to_json(answer);
    // Only an answer dictionary with success set to true counts as success; otherwise the message
    // carries the answer's Error string, or the whole answer dumped as JSON.
    if (reply.is_object() && reply.value("success", false) == true) return;
    std::string detail = reply.is_object() && reply.contains("Error") && reply["Error"].is_string()
                             ? reply["Error"].get<std::string>()
                             : reply.dump();
    throw DeviceServicesError("DeveloperModeError",
                              std::string(AMFI_SERVICE) + " refused: " + detail);
  }

  // Both handles are nulled after being freed, so a second call, such as the destructor after an
  // explicit close, frees nothing twice.
  void close() noexcept override {
    if (client_) lockdownd_client_free(client_);
    if (device_) idevice_free(device_);
    client_ = nullptr;
    device_ = nullptr;
  }

 private:
  idevice_t device_;
  lockdownd_client_t client_;
};

class ImobiledeviceServices final : public DeviceServices {
 public:
  std::vector<UsbmuxDevice> list_devices() override {
    usbmuxd_device_info_t* list = nullptr;
    int count = usbmuxd_get_device_list(&list);
    if (count < 0) {
      if (list) usbmuxd_device_list_free(&list);
      // Some libusbmuxd versions answer -errno, others a bare -1.
      const std::string detail = count < -1
                                     ? std::error_code(-count, std::generic_category()).message()
                                     : "error " + std::to_string(count);
      throw DeviceServicesError("ConnectionFailedError", "usbmuxd not reachable (" + detail + ")");
    }
    std::vector<UsbmuxDevice> devices;
    for (int i = 0; i < count; ++i) {
      const usbmuxd_device_info_t& info = list[i];
      // The udid field is a fixed-size array, and strnlen bounds the copy in case it fills the
      // array with no terminating NUL. The connection type becomes "Network" or "USB", the strings
      // open_lockdown reads back.
      devices.push_back({std::string(info.udid, strnlen(info.udid, sizeof info.udid)),
                         info.conn_type == CONNECTION_TYPE_NETWORK ? "Network" : "USB"});
    }
    usbmuxd_device_list_free(&list);
    return devices;
  }

  std::unique_ptr<LockdownClient> open_lockdown(const std::string& serial,
                                                const std::string& connection_type,
                                                AutoPair pairing) override {
    // Accepts "Network" as list_devices writes it, and "network"; any other value is looked up
    // through usbmux.
    const bool network = connection_type == "Network" || connection_type == "network";
    idevice_t device = nullptr;
    idevice_error_t drc = idevice_new_with_options(
        &device, serial.c_str(), network ? IDEVICE_LOOKUP_NETWORK : IDEVICE_LOOKUP_USBMUX);
    if (drc != IDEVICE_E_SUCCESS)
      throw DeviceServicesError("NoDeviceConnectedError",
                                "device not found: " + serial + " (" + std::to_string(drc) + ")");

    lockdownd_client_t client = nullptr;
    lockdownd_error_t rc;
    if (pairing == AutoPair::on) {
      // Pairs when no record exists, which brings up the trust prompt.
      rc = lockdownd_client_new_with_handshake(device, &client, CLIENT_LABEL);
    } else {
      // Same session, but never starts pairing: a phone without a record fails.
      rc = lockdownd_client_new(device, &client, CLIENT_LABEL);
      if (rc == LOCKDOWN_E_SUCCESS) {
        const std::string host_id = stored_host_id(serial);
        // A missing stored HostID is reported as LOCKDOWN_E_MISSING_PAIR_RECORD, which
        // throw_lockdown turns into NotPairedError.
        rc = host_id.empty() ? LOCKDOWN_E_MISSING_PAIR_RECORD
                             : lockdownd_start_session(client, host_id.c_str(), nullptr, nullptr);
      }
    }
    // On failure both handles are freed here, because no ImobiledeviceLockdown owns them yet; the
    // message names only the first eight characters of the serial.
    if (rc != LOCKDOWN_E_SUCCESS) {
      if (client) lockdownd_client_free(client);
      idevice_free(device);
      throw_lockdown(rc, "lockdown " + serial.substr(0, 8));
    }
    return std::make_unique<ImobiledeviceLockdown>(device, client);
  }
};

}  // namespace

// Each call returns a new object; the object holds no state of its own.
std::shared_ptr<DeviceServices> make_imobiledevice_services() {
  return std::make_shared<ImobiledeviceServices>();
}

}  // namespace tarvolo::ios
