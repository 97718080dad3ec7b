#pragma once
// TCP over the userspace tunnels, carried by lwIP: one process-wide stack
// with its own thread, one interface per open tunnel. lwIP types stay inside
// lwip_stack.cpp; its headers clash with system ones.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/ios/byte_stream.h"
#include "engine/ios/packet_link.h"

namespace tarvolo::ios {

// Packets above 8 KiB towards the phone may be lost on USB; 1400 keeps TCP
// segments at 1340 bytes.
inline constexpr uint32_t TUNNEL_INTERFACE_MTU = 1400;

struct LwipInterfaceConfig {
  std::string local_address;  // IPv6 literal; the on-link prefix is its /64
  uint32_t mtu = TUNNEL_INTERFACE_MTU;
  size_t max_inbound_packet = 40 + 0xFFFF;  // larger packets from the link end it
  // Acknowledge received data at once instead of on lwIP's delayed-ACK timer
  // (off only to measure what the delay costs).
  bool immediate_ack = true;
};

class LwipListener {
 public:
  virtual ~LwipListener() = default;
  // The next connection, or null once `timeout` passed. Throws StreamError
  // when the listener or its interface is closed.
  [[nodiscard]] virtual std::unique_ptr<ByteStream> accept(std::chrono::milliseconds timeout) = 0;
  virtual void close() = 0;
};

class LwipInterface {
 public:
  // Adds an interface to the stack, fed from `link`, to which it hands
  // exactly one IPv6 packet per PacketLink::send. `initial` holds bytes
  // already read from the link after the handshake. A link that fails or
  // sends garbage takes the interface down by itself.
  [[nodiscard]] static std::shared_ptr<LwipInterface> open(std::unique_ptr<PacketLink> link,
                                                           const LwipInterfaceConfig& config,
                                                           std::string initial = {});
  virtual ~LwipInterface() = default;

  // Streams from this interface's address (LwipDialer).
  [[nodiscard]] virtual std::shared_ptr<StreamDialer> dialer() = 0;
  [[nodiscard]] virtual std::unique_ptr<LwipListener> listen(uint16_t port) = 0;

  [[nodiscard]] virtual bool is_up() const = 0;
  // Why the interface went down; empty while it is up.
  [[nodiscard]] virtual std::string down_reason() const = 0;
  // True once down, waiting up to `timeout`.
  virtual bool wait_down(std::chrono::milliseconds timeout) const = 0;
  // Removes the interface, fails its streams, closes the link and joins its
  // threads. Safe from any thread, twice.
  virtual void close() = 0;
};

}  // namespace tarvolo::ios
