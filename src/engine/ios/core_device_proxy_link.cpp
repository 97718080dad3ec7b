/*
 * Opens the CoreDeviceProxy lockdown service through libimobiledevice and wraps its connection as
 * a PacketLink. open_core_device_proxy_link finds the device over usbmux or the network, starts
 * the service through a lockdown session, connects to the returned port and turns TLS on when the
 * descriptor asks for it. On each failure it frees what it already holds and throws StreamError.
 * The device and connection handles then move into IdeviceChannel, which make_record_packet_link
 * drives for writes, reads and interrupts and whose destructor releases both.
 */
#include "engine/ios/core_device_proxy_link.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <sys/socket.h>

#include "engine/ios/byte_stream.h"
#include "engine/ios/record_packet_link.h"

namespace tarvolo::ios {
namespace {

constexpr const char* CLIENT_LABEL = "tarvolo";
constexpr const char* SERVICE = "com.apple.internal.devicecompute.CoreDeviceProxy";

// Only the lock and pairing codes get a hint; any other code gets an empty suffix.
std::string lockdown_hint(lockdownd_error_t rc) {
  switch (rc) {
    case LOCKDOWN_E_PASSWORD_PROTECTED:
      return " (the iPhone is locked: unlock it, passcode required)";
    case LOCKDOWN_E_USER_DENIED_PAIRING:
    case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
    case LOCKDOWN_E_INVALID_HOST_ID:
    case LOCKDOWN_E_MISSING_PAIR_RECORD:
    case LOCKDOWN_E_INVALID_PAIR_RECORD:
    case LOCKDOWN_E_PAIRING_FAILED:
      return " (pairing needed: the iPhone does not trust this computer yet)";
    default:
      return {};
  }
}

// The message carries the library's text, the numeric code and the hint.
[[noreturn]] void throw_lockdown(lockdownd_error_t rc, const std::string& what) {
  throw StreamError("CoreDeviceProxy " + what + ": " + lockdownd_strerror(rc) +
                    " (lockdown error " + std::to_string(rc) + ")" + lockdown_hint(rc));
}

// libimobiledevice's TLS connection to the service. idevice_connection_send
// hands the whole buffer to one SSL_write, so a packet is one record.
class IdeviceChannel final : public RecordChannel {
 public:
  IdeviceChannel(idevice_t device, idevice_connection_t connection, int fd)
      : device_(device), connection_(connection), fd_(fd) {}
  // Owns both handles: the connection is closed before the device it came from is freed; copying
  // is deleted so each is released once.
  ~IdeviceChannel() override {
    idevice_disconnect(connection_);
    idevice_free(device_);
  }
  IdeviceChannel(const IdeviceChannel&) = delete;
  IdeviceChannel& operator=(const IdeviceChannel&) = delete;

  int fd() const override { return fd_; }

  // Loops because a send may report fewer bytes than asked; a zero-byte send counts as failure, so
  // the loop cannot spin without progress.
  bool write(std::string_view bytes, std::string& error) override {
    while (!bytes.empty()) {
      uint32_t sent = 0;
      const idevice_error_t rc = idevice_connection_send(
          connection_, bytes.data(), static_cast<uint32_t>(bytes.size()), &sent);
      if (rc != IDEVICE_E_SUCCESS || sent == 0) {
        error = "idevice error " + std::to_string(rc);
        return false;
      }
      bytes.remove_prefix(sent);
    }
    return true;
  }

  // Returns 0 with `error` set on any failure; a zero-byte read is treated the same, so 0 never
  // means an empty success.
  size_t read(char* buffer, size_t max, std::string& error) override {
    uint32_t received = 0;
    // With TLS on, 1.3.0 reports a failed read (also a timed-out one under
    // OpenSSL 3) as an SSL error: the link is gone either way.
    const idevice_error_t rc =
        idevice_connection_receive(connection_, buffer, static_cast<uint32_t>(max), &received);
    if (rc != IDEVICE_E_SUCCESS || received == 0) {
      error = "idevice error " + std::to_string(rc);
      return 0;
    }
    return received;
  }

  // Shuts the socket under the connection so a read blocked on it returns; the handles stay alive
  // until destruction.
  void interrupt() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  idevice_t device_;
  idevice_connection_t connection_;
  const int fd_;
};

}  // namespace

std::unique_ptr<PacketLink> open_core_device_proxy_link(const std::string& udid) {
  idevice_t device = nullptr;
  // Looks for the phone both over USB and on the network.
  const auto options = static_cast<idevice_options>(IDEVICE_LOOKUP_USBMUX | IDEVICE_LOOKUP_NETWORK);
  const idevice_error_t drc = idevice_new_with_options(&device, udid.c_str(), options);
  if (drc != IDEVICE_E_SUCCESS)
    throw StreamError("CoreDeviceProxy: device not found: " + udid + " (idevice error " +
                      std::to_string(drc) + ")");

  lockdownd_client_t client = nullptr;
  lockdownd_service_descriptor_t service = nullptr;
  // Pairs when no record exists, which brings up the trust prompt.
  lockdownd_error_t rc = lockdownd_client_new_with_handshake(device, &client, CLIENT_LABEL);
  // The service starts only once the session is up; the lockdown client is freed either way, since
  // the connection below does not use it.
  if (rc == LOCKDOWN_E_SUCCESS) rc = lockdownd_start_service(client, SERVICE, &service);
  if (client) lockdownd_client_free(client);
  if (rc != LOCKDOWN_E_SUCCESS || !service) {
    if (service) lockdownd_service_descriptor_free(service);
    idevice_free(device);
    // A success code with no descriptor is reported as an unknown error, so the message never says
    // success.
    throw_lockdown(rc == LOCKDOWN_E_SUCCESS ? LOCKDOWN_E_UNKNOWN_ERROR : rc, "start");
  }

  // What service_client_new does, kept at this level for the descriptor.
  idevice_connection_t connection = nullptr;
  idevice_error_t crc = idevice_connect(device, service->port, &connection);
  // TLS only when the descriptor asks for it; send and receive on this connection then go through
  // TLS.
  if (crc == IDEVICE_E_SUCCESS && service->ssl_enabled)
    crc = idevice_connection_enable_ssl(connection);
  int fd = -1;
  // The raw fd is kept for interrupt and returned by fd().
  if (crc == IDEVICE_E_SUCCESS) crc = idevice_connection_get_fd(connection, &fd);
  // The descriptor is freed once its port and TLS flag have been used.
  lockdownd_service_descriptor_free(service);
  if (crc != IDEVICE_E_SUCCESS || fd < 0) {
    if (connection) idevice_disconnect(connection);
    idevice_free(device);
    throw StreamError("CoreDeviceProxy: connection failed (idevice error " + std::to_string(crc) +
                      ")");
  }
  // The device and connection now belong to the channel, whose destructor releases them.
  return make_record_packet_link(std::make_unique<IdeviceChannel>(device, connection, fd));
}

}  // namespace tarvolo::ios
