#pragma once
// Kernel TCP for links the kernel can route itself: the tunnel daemon's
// interfaces, and loopback for the fake phone in tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/ios/byte_stream.h"

namespace tarvolo::ios {

class TcpStream final : public ByteStream {
 public:
  // Takes ownership of a connected socket.
  explicit TcpStream(int fd);
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  void send_all(std::string_view bytes, std::chrono::milliseconds timeout) override;
  [[nodiscard]] std::string receive(size_t max, std::chrono::milliseconds timeout) override;
  // Shuts the socket down so a blocked receive returns; the descriptor itself
  // is released only by the destructor, so no other thread can see it reused.
  void close() override;

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

// Dials address literals (IPv4, IPv6 with an optional %zone) and "localhost".
class TcpDialer final : public StreamDialer {
 public:
  [[nodiscard]] std::unique_ptr<ByteStream> connect(const std::string& host, uint16_t port,
                                                    std::chrono::milliseconds timeout) override;
};

// "host:port" for messages, with IPv6 literals in brackets.
[[nodiscard]] std::string format_host_port(const std::string& host, uint16_t port);

}  // namespace tarvolo::ios
