#pragma once
// Lockdown-style service messages as the phone's lockdown services speak
// them, here over a stream reached through a tunnel: a u32 big-endian length,
// then a property list. Services named *.shim.remote want an RSDCheckin first.

#include <plist/plist.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "engine/ios/byte_stream.h"

namespace tarvolo::ios {

// Messages above this are refused before they are read.
inline constexpr size_t MAX_LOCKDOWN_MESSAGE = 4 * 1024 * 1024;

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Writes `message` as an XML property list.
void send_lockdown_message(ByteStream& stream, plist_t message, std::chrono::milliseconds timeout);
// The next message, which must be a dictionary; throws StreamError on a
// closed or silent stream, an oversized or malformed message.
[[nodiscard]] PlistPtr receive_lockdown_message(ByteStream& stream,
                                                std::chrono::steady_clock::time_point deadline);

// The check-in a shim service wants before its own protocol: the request,
// then the phone's check-in answer and its service-start answer.
void rsd_checkin(ByteStream& stream, std::chrono::steady_clock::time_point deadline);

// A dictionary's string value, or empty.
[[nodiscard]] std::string plist_string(plist_t dict, const char* key);

}  // namespace tarvolo::ios
