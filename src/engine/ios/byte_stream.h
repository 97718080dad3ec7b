#pragma once
// A reliable, ordered byte stream to a service on the phone: kernel TCP to a
// tunnel address, or TCP carried by the userspace tunnel's own IP stack.
// RemoteXPC and DTX are written against this so that both tunnel kinds (and
// the fake phone in tests) carry the same protocol code.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvolo::ios {

// The link failed, was closed, or a deadline passed while sending.
class StreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Sends all of `bytes` or throws StreamError (closed, broken, or `timeout`
  // passed before everything was handed to the stack).
  virtual void send_all(std::string_view bytes, std::chrono::milliseconds timeout) = 0;
  // Up to `max` bytes as soon as any are there; an empty result means
  // `timeout` passed. Throws StreamError when the peer closed or the link broke.
  [[nodiscard]] virtual std::string receive(size_t max, std::chrono::milliseconds timeout) = 0;
  // Ends the link and wakes a blocked receive. Safe from any thread, twice.
  virtual void close() = 0;
};

// Opens streams to ports on the far side of one tunnel.
class StreamDialer {
 public:
  virtual ~StreamDialer() = default;
  // `host` is an address literal (IPv4 or IPv6) on the tunnel. Throws
  // StreamError when the connection cannot be made within `timeout`.
  [[nodiscard]] virtual std::unique_ptr<ByteStream> connect(const std::string& host, uint16_t port,
                                                            std::chrono::milliseconds timeout) = 0;
};

// Where a tunnel's service discovery (RSD) listens and how to reach it.
struct TunnelAddress {
  std::string udid;  // the iPhone behind the tunnel, "" when unknown
  std::string host;
  uint16_t port = 0;
  std::shared_ptr<StreamDialer> dialer;
};

}  // namespace tarvolo::ios
