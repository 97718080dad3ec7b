#include "engine/ios/core_device_proxy_link.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/ios/byte_stream.h"

namespace tarvolo::ios {
namespace {

constexpr const char* kClientLabel = "tarvolo";
constexpr const char* kService = "com.apple.internal.devicecompute.CoreDeviceProxy";
// Bytes read from the phone but not yet taken; the reader pauses above this.
constexpr size_t kMaxInbound = 4 << 20;
constexpr size_t kMaxOutbound = 4 << 20;
// Larger than one TLS record, so a read never leaves plaintext inside OpenSSL
// where poll cannot see it.
constexpr uint32_t kReadChunk = 32 * 1024;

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

[[noreturn]] void throw_lockdown(lockdownd_error_t rc, const std::string& what) {
  throw StreamError("CoreDeviceProxy " + what + ": " + lockdownd_strerror(rc) + " (lockdown error " +
                    std::to_string(rc) + ")" + lockdown_hint(rc));
}

// One thread owns the TLS session: OpenSSL objects must not be read and
// written at once. Callers hand packets over through a queue and an eventfd.
class CoreDeviceProxyLink final : public PacketLink {
 public:
  CoreDeviceProxyLink(idevice_t device, idevice_connection_t connection, int fd)
      : device_(device), connection_(connection), fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ < 0) {
      release();
      throw StreamError("CoreDeviceProxy: eventfd failed");
    }
  }

  ~CoreDeviceProxyLink() override {
    close();
    if (io_thread_.joinable()) io_thread_.join();
    release();
  }

  void send(std::string_view bytes, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return closed_ || outbound_.size() < kMaxOutbound; }))
      throw StreamError("CoreDeviceProxy send timed out");
    if (closed_) throw StreamError("CoreDeviceProxy link closed" + reason_suffix());
    outbound_.append(bytes);
    start_locked();
    lock.unlock();
    wake();
  }

  std::string receive(size_t max, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    start_locked();
    cv_.wait_for(lock, timeout, [&] { return closed_ || !inbound_.empty(); });
    if (inbound_.empty()) {
      if (closed_) throw StreamError("CoreDeviceProxy link closed" + reason_suffix());
      return {};
    }
    const bool was_full = inbound_.size() >= kMaxInbound;
    std::string out = inbound_.substr(0, max);
    inbound_.erase(0, out.size());
    lock.unlock();
    if (was_full) wake();
    return out;
  }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    // Wakes a blocking TLS read or write in the I/O thread; the descriptor
    // itself is released only after that thread is joined.
    ::shutdown(fd_, SHUT_RDWR);
    wake();
  }

 private:
  void wake() {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // The I/O thread starts with the first call, normally the handshake
  // request, so that request is written before the first read: with TLS 1.3 a
  // session ticket right after the TLS handshake would otherwise keep a
  // blocking read waiting for an answer to a request not yet sent.
  void start_locked() {
    if (!io_thread_.joinable() && !closed_) io_thread_ = std::thread([this] { run(); });
  }

  std::string reason_suffix() const { return reason_.empty() ? "" : ": " + reason_; }

  void fail(const std::string& reason) {
    {
      std::lock_guard lock(mutex_);
      if (reason_.empty()) reason_ = reason;
    }
    close();
  }

  void run() {
    std::string buffer(kReadChunk, '\0');
    for (;;) {
      bool reading;
      std::string out;
      {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        reading = inbound_.size() < kMaxInbound;
        out.swap(outbound_);
      }
      if (!out.empty()) {
        cv_.notify_all();
        if (!write_all(out)) return;
      }
      pollfd fds[2] = {{fd_, static_cast<short>(reading ? POLLIN : 0), 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return fail("poll failed");
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        uint32_t received = 0;
        // With TLS on, 1.3.0 reports a failed read (also a timed-out one under
        // OpenSSL 3) as an SSL error: the link is gone either way.
        const idevice_error_t rc = idevice_connection_receive(connection_, buffer.data(), kReadChunk, &received);
        if (rc != IDEVICE_E_SUCCESS || received == 0)
          return fail("read failed (idevice error " + std::to_string(rc) + ")");
        {
          std::lock_guard lock(mutex_);
          inbound_.append(buffer.data(), received);
        }
        cv_.notify_all();
      }
    }
  }

  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      uint32_t sent = 0;
      const idevice_error_t rc = idevice_connection_send(connection_, bytes.data(),
                                                         static_cast<uint32_t>(bytes.size()), &sent);
      if (rc != IDEVICE_E_SUCCESS || sent == 0) {
        fail("write failed (idevice error " + std::to_string(rc) + ")");
        return false;
      }
      bytes.remove_prefix(sent);
    }
    return true;
  }

  void release() {
    if (connection_) idevice_disconnect(connection_);
    if (device_) idevice_free(device_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    connection_ = nullptr;
    device_ = nullptr;
    wake_fd_ = -1;
  }

  idevice_t device_;
  idevice_connection_t connection_;
  const int fd_;
  int wake_fd_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::string reason_;
  std::string inbound_;
  std::string outbound_;
  std::thread io_thread_;
};

}  // namespace

std::unique_ptr<PacketLink> open_core_device_proxy_link(const std::string& udid) {
  idevice_t device = nullptr;
  const auto options = static_cast<idevice_options>(IDEVICE_LOOKUP_USBMUX | IDEVICE_LOOKUP_NETWORK);
  const idevice_error_t drc = idevice_new_with_options(&device, udid.c_str(), options);
  if (drc != IDEVICE_E_SUCCESS)
    throw StreamError("CoreDeviceProxy: device not found: " + udid + " (idevice error " + std::to_string(drc) + ")");

  lockdownd_client_t client = nullptr;
  lockdownd_service_descriptor_t service = nullptr;
  // Pairs when no record exists, which brings up the trust prompt.
  lockdownd_error_t rc = lockdownd_client_new_with_handshake(device, &client, kClientLabel);
  if (rc == LOCKDOWN_E_SUCCESS) rc = lockdownd_start_service(client, kService, &service);
  if (client) lockdownd_client_free(client);
  if (rc != LOCKDOWN_E_SUCCESS || !service) {
    if (service) lockdownd_service_descriptor_free(service);
    idevice_free(device);
    throw_lockdown(rc == LOCKDOWN_E_SUCCESS ? LOCKDOWN_E_UNKNOWN_ERROR : rc, "start");
  }

  // What service_client_new does, kept at this level for the descriptor.
  idevice_connection_t connection = nullptr;
  idevice_error_t crc = idevice_connect(device, service->port, &connection);
  if (crc == IDEVICE_E_SUCCESS && service->ssl_enabled) crc = idevice_connection_enable_ssl(connection);
  int fd = -1;
  if (crc == IDEVICE_E_SUCCESS) crc = idevice_connection_get_fd(connection, &fd);
  lockdownd_service_descriptor_free(service);
  if (crc != IDEVICE_E_SUCCESS || fd < 0) {
    if (connection) idevice_disconnect(connection);
    idevice_free(device);
    throw StreamError("CoreDeviceProxy: connection failed (idevice error " + std::to_string(crc) + ")");
  }
  return std::make_unique<CoreDeviceProxyLink>(device, connection, fd);
}

}  // namespace tarvolo::ios
