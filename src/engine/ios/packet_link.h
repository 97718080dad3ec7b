#pragma once
// The raw duplex link under a userspace tunnel: handshake bytes first, then
// back-to-back IPv6 packets. Failures throw StreamError (byte_stream.h).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvolo::ios {

class PacketLink {
 public:
  virtual ~PacketLink() = default;
  // Hands all of `bytes` to the link or throws (closed, broken, `timeout`).
  // After the handshake each call carries one IPv6 packet, which a link that
  // has message boundaries keeps as one message (one TLS record).
  virtual void send(std::string_view bytes, std::chrono::milliseconds timeout) = 0;
  // Up to `max` bytes as soon as any are there; empty when `timeout` passed.
  // Throws when the link is closed or broken.
  [[nodiscard]] virtual std::string receive(size_t max, std::chrono::milliseconds timeout) = 0;
  // Ends the link and wakes blocked calls. Safe from any thread, twice.
  virtual void close() = 0;
};

// A link over a connected stream socket (a socketpair in tests and the fake
// phone). Takes ownership of `fd`.
class SocketPacketLink final : public PacketLink {
 public:
  explicit SocketPacketLink(int fd);
  ~SocketPacketLink() override;
  SocketPacketLink(const SocketPacketLink&) = delete;
  SocketPacketLink& operator=(const SocketPacketLink&) = delete;

  void send(std::string_view bytes, std::chrono::milliseconds timeout) override;
  [[nodiscard]] std::string receive(size_t max, std::chrono::milliseconds timeout) override;
  void close() override;

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace tarvolo::ios
