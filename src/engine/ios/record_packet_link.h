#pragma once
// A packet link over a secure channel that keeps message boundaries (the TLS
// session of a lockdown service). One thread owns the channel, since a TLS
// session must not be read and written at once; each send() is written in
// one piece, so each packet travels in a TLS record of its own.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "engine/ios/packet_link.h"

namespace tarvolo::ios {

class RecordChannel {
 public:
  virtual ~RecordChannel() = default;
  // The descriptor to poll for input.
  [[nodiscard]] virtual int fd() const = 0;
  // Writes all of `bytes` as one message; false with `error` set on failure.
  [[nodiscard]] virtual bool write(std::string_view bytes, std::string& error) = 0;
  // Reads up to `max` bytes once the descriptor is readable; 0 with `error`
  // set when the channel failed or closed.
  [[nodiscard]] virtual size_t read(char* buffer, size_t max, std::string& error) = 0;
  // Decrypted input held inside the channel, which poll cannot see.
  [[nodiscard]] virtual bool has_buffered_input() const { return false; }
  // Wakes a read or write blocked on the descriptor; from any thread.
  virtual void interrupt() = 0;
};

[[nodiscard]] std::unique_ptr<PacketLink> make_record_packet_link(
    std::unique_ptr<RecordChannel> channel);

}  // namespace tarvolo::ios
