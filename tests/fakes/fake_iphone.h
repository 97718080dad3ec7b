#pragma once
// The phone's side of service discovery (RemoteXPC over HTTP/2) and of the
// DTX location-simulation instrument, for tests and the fake-device program.
// serve_rsd / serve_dtx speak to one accepted stream; FakeIphonePeer puts
// them behind loopback TCP ports, one thread per connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/ios/byte_stream.h"

namespace tarvolo::test {

// Bad bytes the peer sends in place of a proper answer.
enum class PeerGarbage {
  none,
  wrong_magic,          // DTX: bad fragment magic; RSD: bad XPC wrapper magic
  oversized_length,     // DTX: data size of ~4 GiB; RSD: a 16 MiB HTTP/2 frame
  zero_fragment_count,  // DTX only
  unknown_xpc_tag,      // RSD only: an object of an unknown type in the reply
  truncated,            // half an answer, then the connection closes
};

// A phone's personalized-image state that lasts across connections: what the
// mounter holds, what it was given. Shared by copies of the options.
struct FakeImageMounterState {
  // The personalization the phone reports and the ticket it accepts.
  uint64_t board_id = 0x0C;
  uint64_t chip_id = 0x8010;
  std::string nonce = std::string(32, '\x4e');
  std::string accepted_ticket;  // MountImage with any other ticket is refused
  // A manifest already held for an image with this SHA-384 (empty: none).
  std::string stored_manifest_for_sha384;
  std::string stored_manifest;
  std::string mount_error;  // answered as MountImage's Error

  // Guards every field: the test sets and reads them while serving threads run.
  std::mutex mutex;
  bool mounted = false;
  std::string uploaded_image;
  std::string uploaded_signature;
  std::string mounted_trust_cache;
  std::vector<std::string> commands;  // every Command in order
  [[nodiscard]] bool is_mounted() {
    std::lock_guard lock(mutex);
    return mounted;
  }
  // What the phone holds and was asked, copied under the lock.
  struct Seen {
    bool mounted = false;
    std::string uploaded_image, uploaded_signature, mounted_trust_cache;
    std::vector<std::string> commands;
  };
  [[nodiscard]] Seen seen() {
    std::lock_guard lock(mutex);
    return {mounted, uploaded_image, uploaded_signature, mounted_trust_cache, commands};
  }
  // Changes settings while serving threads may run.
  void configure(const std::function<void(FakeImageMounterState&)>& change) {
    std::lock_guard lock(mutex);
    change(*this);
  }
};

struct FakePeerOptions {
  std::string udid = "00008120-001A2B3C4D5E6F70";
  std::string product_type = "iPhone15,2";
  std::string os_version = "17.2";
  uint64_t ecid = 0x1A2B3C4D5E6F70;
  bool offer_dtx_service = true;
  // Only the opening frames in the order a real device insists on.
  bool strict_frame_order = true;
  PeerGarbage rsd_garbage = PeerGarbage::none;  // replaces the handshake reply
  PeerGarbage dtx_garbage = PeerGarbage::none;  // replaces the first reply
  // DTX: close the link when the message after this many arrives (<0: never).
  int close_after_messages = -1;
  // DTX: ask for an acknowledgement of the capabilities notice.
  bool capabilities_expect_reply = false;
  // DTX: answer location calls with an error carrying this text.
  std::string set_error;
  // DTX: the first reply to a set carries an aux of an unknown type.
  bool unreadable_set_reply = false;
  // Image mounter (behind its RSD check-in): what LookupImage answers.
  bool image_mounted = true;
  std::string image_lookup_error;  // answered as the reply's Error
  // Set: LookupImage answers from this state, the personalization and mount
  // commands are served, and a mounted image adds the instruments service to
  // the service map.
  std::shared_ptr<FakeImageMounterState> mounter;
};

struct PeerCall {
  explicit PeerCall(std::string name, double lat = 0, double lng = 0, int32_t code = 0,
                    std::string text = {})
      : name(std::move(name)), lat(lat), lng(lng), code(code), text(std::move(text)) {}
  std::string name;  // "capabilities", "channel", "set", "clear", "cancel", "ack", "handshake", …
  double lat = 0;
  double lng = 0;
  int32_t code = 0;
  std::string text;  // channel identifier
};

// What the peer saw, shared by its connection threads.
class PeerLog {
 public:
  void add(PeerCall call);
  [[nodiscard]] std::vector<PeerCall> calls() const;
  [[nodiscard]] std::vector<std::string> names() const;
  // Waits until `count` calls named `name` were seen.
  bool wait_for(const std::string& name, size_t count, std::chrono::milliseconds timeout) const;

  std::atomic<bool> mute{false};  // DTX: read but never answer
  // Also hands every call to `sink` (set before serving), e.g. to report
  // them from another process.
  void set_sink(std::function<void(const PeerCall&)> sink);

 private:
  std::function<void(const PeerCall&)> sink_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<PeerCall> calls_;
};

// Serve one connection until the peer leaves, `stop` is set or a fault ends it.
// The service map offers the image mounter when `mounter_port` is not 0.
void serve_rsd(ios::ByteStream& stream, const FakePeerOptions& options, uint16_t dtx_port,
               PeerLog& log, const std::atomic<bool>& stop, uint16_t mounter_port = 0);
// The image mounter: check-in, then LookupImage ("lookup" in the log).
void serve_image_mounter(ios::ByteStream& stream, const FakePeerOptions& options, PeerLog& log,
                         const std::atomic<bool>& stop);
void serve_dtx(ios::ByteStream& stream, const FakePeerOptions& options, PeerLog& log,
               const std::atomic<bool>& stop);

// A listening socket on 127.0.0.1 with an ephemeral port.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  [[nodiscard]] uint16_t port() const { return port_; }
  // An accepted connection, or null when none came within `timeout`.
  [[nodiscard]] std::unique_ptr<ios::ByteStream> accept(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class FakeIphonePeer {
 public:
  explicit FakeIphonePeer(FakePeerOptions options = {});
  ~FakeIphonePeer();  // closes every connection and joins every thread
  FakeIphonePeer(const FakeIphonePeer&) = delete;
  FakeIphonePeer& operator=(const FakeIphonePeer&) = delete;

  [[nodiscard]] uint16_t rsd_port() const { return rsd_.port(); }
  [[nodiscard]] uint16_t dtx_port() const { return dtx_.port(); }
  [[nodiscard]] uint16_t mounter_port() const { return mounter_.port(); }
  [[nodiscard]] const FakePeerOptions& options() const { return options_; }
  PeerLog& log() { return log_; }
  // Drops every open connection, as a pulled cable does.
  void drop_connections();
  // DTX connections accepted so far.
  [[nodiscard]] int dtx_connections() const { return dtx_connections_.load(); }

 private:
  void accept_loop();

  const FakePeerOptions options_;
  PeerLog log_;
  LoopbackListener rsd_;
  LoopbackListener dtx_;
  LoopbackListener mounter_;
  std::atomic<bool> stop_{false};
  std::atomic<int> dtx_connections_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<ios::ByteStream>> streams_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The tunnel daemon's listing on a loopback port.
class FakeTunneld {
 public:
  // Serves `body` as the listing.
  explicit FakeTunneld(std::string body);
  ~FakeTunneld();
  FakeTunneld(const FakeTunneld&) = delete;
  FakeTunneld& operator=(const FakeTunneld&) = delete;

  // One tunnel for `udid` at 127.0.0.1:`rsd_port`.
  static std::string listing(const std::string& udid, uint16_t rsd_port);
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int requests() const { return requests_.load(); }

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace tarvolo::test
