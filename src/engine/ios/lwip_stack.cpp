/*
 * Runs TCP over one packet tunnel to the phone by giving lwIP a point-to-point IPv6 interface per
 * tunnel. Inbound bytes from the link are split into packets on a reader thread and pushed into
 * the stack under lwIP's core lock. Packets the stack emits are queued, and a writer thread sends
 * them to the link one at a time. Each TCP connection is a `Connection` whose state lwIP callbacks
 * update and whose condition variable wakes the blocking `LwipStream`, dialer and listener calls.
 * When the interface goes down, every listener and connection it tracks is failed with the reason,
 * and the netif and link are closed.
 */
#include "engine/ios/lwip_stack.h"

#include <arpa/inet.h>
// lwipopts.h declares the core-lock functions without C linkage of its own.
extern "C" {
#include <lwip/opt.h>
}
#include <lwip/ip6.h>
#include <lwip/ip6_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

#include "common/event.h"
#include "common/secure_random.h"
#include "common/worker.h"
#include "engine/ios/cdtunnel.h"

namespace tarvolo::ios {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Packets waiting for the link; beyond this they are dropped and TCP resends.
constexpr size_t MAX_QUEUED_OUTPUT = 4 << 20;
// Largest read asked of the link in one call; the splitter reassembles packets that span reads.
constexpr size_t LINK_READ_CHUNK = 64 * 1024;
constexpr milliseconds LINK_SEND_TIMEOUT{5000};
// Used both as lwIP's listen backlog and as the cap on accepted connections waiting in
// `Listener::pending_`.
constexpr size_t MAX_PENDING_ACCEPTS = 16;
// Upper bound of one wait, so a missed wake-up costs little.
constexpr milliseconds WAIT_SLICE{100};

// The stack is process-wide and, once started, stays for the process.
void ensure_stack() {
  // `call_once` makes concurrent first callers wait until the stack thread is running, and later
  // calls do nothing.
  static std::once_flag once;
  std::call_once(once, [] {
    // lwIP draws its first local port from rand() while it starts.
    const auto seed = token_bytes(sizeof(unsigned));
    unsigned value = 0;
    std::memcpy(&value, seed.data(), sizeof value);
    std::srand(value);
    std::promise<void> ready;
    // `tcpip_init` starts lwIP's own thread and runs the callback there once the stack is ready;
    // waiting on the promise keeps callers from taking the core lock before then.
    tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &ready);
    ready.get_future().wait();
  });
}

// lwIP's core lock (not recursive). Never taken inside lwIP callbacks: the
// stack already holds it there.
class CoreLock {
 public:
  // Holds the core lock for the object's lifetime, so an exception unwinding a scope still
  // releases it.
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// Throws instead of returning an unspecified address, so a bad host or local address fails before
// any pcb is created.
ip_addr_t parse_ip6(const std::string& text) {
  ip_addr_t addr = IPADDR6_INIT(0, 0, 0, 0);
  if (!ip6addr_aton(text.c_str(), ip_2_ip6(&addr)))
    throw StreamError("not an IPv6 address on the tunnel: " + text);
  return addr;
}

// Turns lwIP error codes into the text that later appears in StreamError. Codes not listed come
// out numerically, e.g. `tunnel stack error -1`.
std::string err_text(err_t err) {
  switch (err) {
    case ERR_RST:
      return "connection reset by the phone";
    case ERR_ABRT:
      return "connection aborted";
    case ERR_CLSD:
      return "connection closed";
    case ERR_TIMEOUT:
      return "connection timed out";
    case ERR_MEM:
      return "out of memory in the tunnel stack";
    case ERR_RTE:
      return "no route on the tunnel";
    default:
      return "tunnel stack error " + std::to_string(err);
  }
}

// One TCP connection. `pcb` belongs to the core lock; everything else to
// `mutex`. Lock order: core lock, then `mutex`.
struct Connection {
  tcp_pcb* pcb = nullptr;

  std::mutex mutex;
  std::condition_variable cv;
  // Received bytes not yet taken by `receive`; the TCP window is reopened only as bytes leave
  // here.
  std::string rx;
  bool connected = false;
  bool peer_closed = false;
  bool closed = false;
  // First failure reason only; later errors never overwrite it, and a non-empty value makes every
  // later send or receive throw.
  std::string error;
  // Counter bumped on every ACK callback; senders compare it with a snapshot to know that
  // send-buffer space may have freed.
  uint64_t sent_events = 0;
  bool ack_at_once = true;  // fixed before the pcb is attached

  // Applies `change` under `mutex` and wakes waiters after releasing it, so woken threads do not
  // block again on the mutex straight away.
  void notify(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    cv.notify_all();
  }

  // Core lock held. Cuts lwIP's pointers to us so no callback comes later.
  void detach_locked() {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
  }

  // Core lock held. Aborts the pcb if it still exists, then records `reason` unless an earlier
  // error is already stored, and wakes every waiter.
  void abort_locked(const std::string& reason) {
    if (pcb) {
      detach_locked();
      tcp_abort(pcb);
      pcb = nullptr;
    }
    notify([&] {
      if (error.empty()) error = reason;
    });
  }

  // Core lock held. Graceful close; if lwIP cannot queue the FIN (for example on ERR_MEM), the pcb
  // is aborted so it is never left without an owner. Does nothing once the pcb is gone.
  void close_locked() {
    if (!pcb) return;
    detach_locked();
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    pcb = nullptr;
  }
};

// Runs on lwIP's side with the core lock held. A null `arg` means the connection was detached, so
// data is dropped and freed. A null pbuf is the phone's FIN.
err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* conn = static_cast<Connection*>(arg);
  if (!conn) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  try {
    if (!p) {
      conn->notify([&] { conn->peer_closed = true; });
      return ERR_OK;
    }
    conn->notify([&] {
      const size_t at = conn->rx.size();
      conn->rx.resize(at + p->tot_len);
      pbuf_copy_partial(p, conn->rx.data() + at, p->tot_len, 0);
    });
    // The phone holds back the tail of a multi-segment answer until the
    // segments before it are acknowledged: a delayed ACK would cost up to a
    // timer tick on every such answer. lwIP sends it when this returns.
    if (conn->ack_at_once) tcp_set_flags(pcb, TF_ACK_NOW);
  } catch (...) {
    return ERR_MEM;  // lwIP keeps the data and offers it again
  }
  // The pbuf is freed only after its bytes were copied; on the ERR_MEM path above it must stay
  // with lwIP.
  pbuf_free(p);
  return ERR_OK;
}

err_t on_sent(void* arg, tcp_pcb*, u16_t) {
  if (auto* conn = static_cast<Connection*>(arg)) conn->notify([&] { ++conn->sent_events; });
  return ERR_OK;
}

void on_err(void* arg, err_t err) {
  // lwIP has already freed the pcb.
  auto* conn = static_cast<Connection*>(arg);
  if (!conn) return;
  // No mutex for `pcb`: it is guarded by the core lock, which lwIP holds while calling this.
  conn->pcb = nullptr;
  conn->notify([&] {
    if (conn->error.empty()) conn->error = err_text(err);
  });
}

err_t on_connected(void* arg, tcp_pcb*, err_t) {
  if (auto* conn = static_cast<Connection*>(arg)) conn->notify([&] { conn->connected = true; });
  return ERR_OK;
}

// Core lock held. Links the pcb to `conn` and installs all callbacks before any traffic can flow,
// so no event is lost.
void attach_locked(Connection& conn, tcp_pcb* pcb, bool ack_at_once) {
  conn.ack_at_once = ack_at_once;
  conn.pcb = pcb;
  tcp_arg(pcb, &conn);
  tcp_recv(pcb, on_recv);
  tcp_sent(pcb, on_sent);
  tcp_err(pcb, on_err);
  tcp_nagle_disable(pcb);  // request/response traffic: no coalescing delay
}

class Interface;

class LwipStream final : public ByteStream {
 public:
  LwipStream(std::shared_ptr<Interface> iface, std::shared_ptr<Connection> conn)
      : iface_(std::move(iface)), conn_(std::move(conn)) {}
  // Closing in the destructor detaches the pcb, so a dropped stream never leaves lwIP with a
  // pointer to freed state.
  ~LwipStream() override { close(); }

  void send_all(std::string_view bytes, milliseconds timeout) override;
  std::string receive(size_t max, milliseconds timeout) override;
  void close() override;

 private:
  // Caller holds `conn_->mutex`. A local close is reported ahead of any stored error.
  void throw_if_failed_locked() const {
    if (conn_->closed) throw StreamError("stream closed");
    if (!conn_->error.empty()) throw StreamError(conn_->error);
  }

  std::shared_ptr<Interface> iface_;
  std::shared_ptr<Connection> conn_;
};

class Listener;

class Interface final : public LwipInterface, public std::enable_shared_from_this<Interface> {
 public:
  // The MTU is clamped to [1280, 65535]: 1400 stays 1400, 500 becomes 1280 (the IPv6 minimum) and
  // 100000 becomes 65535. The address is kept twice, as lwIP's type and as 16 raw bytes for
  // matching inbound packets.
  Interface(std::unique_ptr<PacketLink> link, const LwipInterfaceConfig& config)
      : link_(std::move(link)),
        local_(parse_ip6(config.local_address)),
        mtu_(static_cast<u16_t>(std::clamp<uint32_t>(config.mtu, 1280, 0xFFFF))),
        ack_at_once_(config.immediate_ack),
        splitter_(config.max_inbound_packet) {
    inet_pton(AF_INET6, config.local_address.c_str(), local_bytes_.data());
  }

  ~Interface() override { close(); }

  // Adds the netif before starting the threads, so the reader never feeds packets to an interface
  // that does not exist yet. `initial` is fed to the splitter before any new link read.
  void start(std::string initial) {
    ensure_stack();
    {
      CoreLock core;
      // `this` becomes the netif's state, which `init_netif` and `output_ip6` cast back; the
      // interface must outlive the netif, which `take_down` removes.
      if (!netif_add(&netif_, nullptr, nullptr, nullptr, this, &Interface::init_netif, ip6_input))
        throw StreamError("tunnel interface could not be added");
      netif_set_up(&netif_);
      netif_set_link_up(&netif_);
      // Static address, used at once: no duplicate detection, no router
      // solicitations towards the phone.
      netif_ip6_addr_set(&netif_, 0, ip_2_ip6(&local_));
      netif_ip6_addr_set_state(&netif_, 0, IP6_ADDR_PREFERRED);
      // Zero solicitations left, so the stack sends no router solicitations on this link.
      netif_.rs_count = 0;
      added_ = true;
    }
    // The threads capture `this`; `close` joins them, so they end before the interface is
    // destroyed.
    writer_ = threads_.start("tunnel-out", [this] { write_loop(); });
    reader_ =
        threads_.start("tunnel-in", [this, initial = std::move(initial)] { read_loop(initial); });
  }

  std::shared_ptr<StreamDialer> dialer() override;
  std::unique_ptr<LwipListener> listen(uint16_t port) override;

  bool is_up() const override {
    std::lock_guard lock(state_mutex_);
    return !down_;
  }
  std::string down_reason() const override {
    std::lock_guard lock(state_mutex_);
    return reason_;
  }
  bool wait_down(milliseconds timeout) const override {
    std::unique_lock lock(state_mutex_);
    return state_cv_.wait_for(lock, timeout, [&] { return down_; });
  }

  // `take_down` may itself run on the reader or writer thread when the link fails; that thread is
  // not joined, since a thread cannot join itself. `join_mutex_` keeps two concurrent closes from
  // joining the same worker.
  void close() override {
    take_down("tunnel closed");
    std::lock_guard lock(join_mutex_);
    for (const Worker* worker : {&reader_, &writer_})
      if (worker->valid() && !worker->is_current()) worker->join();
  }

  // Core lock held.
  [[nodiscard]] bool added_locked() const { return added_; }
  // Expired entries are pruned on every registration, so the list does not grow with connections
  // already destroyed.
  void register_locked(const std::shared_ptr<Connection>& conn) {
    std::erase_if(connections_, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
    connections_.push_back(conn);
  }
  // Also drops expired entries while removing `conn`.
  void forget_locked(const Connection* conn) {
    std::erase_if(connections_, [&](const std::weak_ptr<Connection>& c) {
      auto locked = c.lock();
      return !locked || locked.get() == conn;
    });
  }
  void register_listener_locked(const std::shared_ptr<Listener>& listener) {
    listeners_.push_back(listener);
  }
  [[nodiscard]] std::string down_text() const {
    const std::string reason = down_reason();
    return reason.empty() ? "tunnel is down" : "tunnel is down: " + reason;
  }
  netif* netif_locked() { return &netif_; }
  [[nodiscard]] bool ack_at_once() const { return ack_at_once_; }
  const ip_addr_t& local() const { return local_; }

 private:
  // Called by `netif_add` with the core lock held. The netif's name is two characters and not
  // terminated. IPv4 output is refused with ERR_RTE, since only IPv6 is carried.
  static err_t init_netif(netif* nif) {
    auto* self = static_cast<Interface*>(nif->state);
    nif->name[0] = 't';
    nif->name[1] = 'u';
    nif->mtu = self->mtu_;
    nif->mtu6 = self->mtu_;
    nif->flags = 0;  // point to point: no ARP, no neighbour discovery, no MLD
    nif->output = [](netif*, pbuf*, const ip4_addr_t*) -> err_t { return ERR_RTE; };
    nif->output_ip6 = &Interface::output_ip6;
    return ERR_OK;
  }

  // Core lock held, on whatever thread drove the stack.
  static err_t output_ip6(netif* nif, pbuf* p, const ip6_addr_t*) {
    auto* self = static_cast<Interface*>(nif->state);
    if (p->tot_len < Ipv6PacketSplitter::HEADER_SIZE) return ERR_OK;
    try {
      std::string packet(p->tot_len, '\0');
      pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
      // Multicast (neighbour discovery, listener reports) means nothing on this link.
      if (static_cast<unsigned char>(packet[24]) == 0xFF) return ERR_OK;
      self->enqueue(std::move(packet));
    } catch (...) {
      return ERR_MEM;
    }
    return ERR_OK;
  }

  // Called with the core lock held, so it only queues and never blocks on the link. Packets are
  // dropped silently once output stopped or when they would push the queue past 4 MiB.
  void enqueue(std::string packet) {
    {
      std::lock_guard lock(out_mutex_);
      if (out_stopped_ || out_bytes_ + packet.size() > MAX_QUEUED_OUTPUT) return;
      out_bytes_ += packet.size();
      out_queue_.push_back(std::move(packet));
    }
    out_cv_.notify_one();
  }

  // Swaps out the whole queue and resets the byte count under the lock, then sends outside it, so
  // the stack can keep queueing while the link is busy. Any link error ends the interface.
  void write_loop() {
    try {
      // One packet per send, never joined: the phone's side of the link
      // takes each write as one packet, and joined packets stall and finally
      // end the tunnel on a current iOS.
      std::deque<std::string> batch;
      for (;;) {
        {
          std::unique_lock lock(out_mutex_);
          out_cv_.wait(lock, [&] { return out_stopped_ || !out_queue_.empty(); });
          if (out_stopped_) return;
          batch.swap(out_queue_);
          out_bytes_ = 0;
        }
        for (const std::string& packet : batch) link_->send(packet, LINK_SEND_TIMEOUT);
        batch.clear();
      }
    } catch (const std::exception& e) {
      take_down(e.what());
    }
  }

  // Exits after the next read once the interface is down; `take_down` also closes the link, which
  // ends a blocked read. Oversized or malformed input from the splitter surfaces as an exception
  // here and takes the interface down.
  void read_loop(const std::string& initial) {
    const auto deliver = [this](std::string_view packet) { input(packet); };
    try {
      splitter_.feed(initial, deliver);
      while (is_up()) {
        const std::string chunk = link_->receive(LINK_READ_CHUNK, milliseconds(1000));
        splitter_.feed(chunk, deliver);
      }
    } catch (const std::exception& e) {
      take_down(e.what());
    }
  }

  // Packets over 65535 bytes are dropped because pbuf lengths are 16-bit. Bytes 24 to 39 are the
  // destination address, compared with our raw local address.
  void input(std::string_view packet) {
    // Only packets for our address: the stack would otherwise forward them
    // to another tunnel's interface.
    if (packet.size() > 0xFFFF ||
        packet.compare(24, 16, std::string_view(local_bytes_.data(), 16)) != 0)
      return;
    CoreLock core;
    // `take_down` may have removed the netif between the check above and taking the lock.
    if (!added_) return;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
    ip6_input(p, &netif_);  // consumes p
  }

  void take_down(const std::string& reason);

  std::unique_ptr<PacketLink> link_;
  const ip_addr_t local_;
  std::array<char, 16> local_bytes_{};
  const u16_t mtu_;
  const bool ack_at_once_;
  // The splitter keeps partial packets between reads, so only the reader thread touches it.
  Ipv6PacketSplitter splitter_;  // reader thread only

  // Core lock.
  netif netif_{};
  bool added_ = false;
  std::vector<std::weak_ptr<Connection>> connections_;
  std::vector<std::weak_ptr<Listener>> listeners_;

  std::mutex out_mutex_;
  std::condition_variable out_cv_;
  std::deque<std::string> out_queue_;
  size_t out_bytes_ = 0;
  bool out_stopped_ = false;

  mutable std::mutex state_mutex_;
  mutable std::condition_variable state_cv_;
  bool down_ = false;
  std::string reason_;

  std::mutex join_mutex_;
  Worker reader_;
  Worker writer_;
  WorkerGroup threads_;  // owns the two threads above
};

// Accepted connections are queued by lwIP's accept callback and handed out by `accept`;
// `close_locked` stops the listening pcb and closes any still queued.
class Listener final : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(std::shared_ptr<Interface> iface) : iface_(std::move(iface)) {}

  void start_locked(tcp_pcb* pcb) {
    pcb_ = pcb;
    tcp_arg(pcb_, this);
    tcp_accept(pcb_, &Listener::on_accept);
  }

  // A closed listener throws its reason even if connections were queued. Null means the timeout
  // passed with nothing queued.
  std::shared_ptr<Connection> accept(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !pending_.empty(); });
    if (closed_) throw StreamError(reason_);
    if (pending_.empty()) return nullptr;
    auto conn = std::move(pending_.front());
    pending_.pop_front();
    return conn;
  }

  // Core lock held.
  void close_locked(const std::string& reason) {
    if (pcb_) {
      tcp_arg(pcb_, nullptr);
      tcp_accept(pcb_, nullptr);
      tcp_close(pcb_);  // a listening pcb closes at once
      pcb_ = nullptr;
    }
    std::deque<std::shared_ptr<Connection>> pending;
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        closed_ = true;
        reason_ = reason;
      }
      pending.swap(pending_);
    }
    cv_.notify_all();
    for (auto& conn : pending) {
      conn->close_locked();
      iface_->forget_locked(conn.get());
    }
  }

  [[nodiscard]] const std::shared_ptr<Interface>& iface() const { return iface_; }

 private:
  // Runs with the core lock held. After `tcp_abort` inside an lwIP callback, ERR_ABRT must be
  // returned so lwIP does not touch the freed pcb. Past 16 queued or after close, new connections
  // are aborted.
  static err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<Listener*>(arg);
    if (!self || err != ERR_OK || !pcb) return ERR_VAL;
    try {
      auto conn = std::make_shared<Connection>();
      {
        std::lock_guard lock(self->mutex_);
        if (self->closed_ || self->pending_.size() >= MAX_PENDING_ACCEPTS) {
          tcp_abort(pcb);
          return ERR_ABRT;
        }
        attach_locked(*conn, pcb, self->iface_->ack_at_once());
        // An accepted pcb is already established, so no connect callback will come to set this.
        conn->connected = true;
        self->pending_.push_back(conn);
      }
      self->iface_->register_locked(conn);
      self->cv_.notify_all();
    } catch (...) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    return ERR_OK;
  }

  std::shared_ptr<Interface> iface_;
  tcp_pcb* pcb_ = nullptr;  // core lock
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Connection>> pending_;
  bool closed_ = false;
  std::string reason_;
};

// Only the first call does anything; its reason is kept. Listeners are closed before connections.
// Stopping output and closing the link end both worker threads; `state_cv_` is notified last so
// that `wait_down` returns only after this cleanup.
void Interface::take_down(const std::string& reason) {
  {
    std::lock_guard lock(state_mutex_);
    if (down_) return;
    down_ = true;
    reason_ = reason;
  }
  {
    CoreLock core;
    const std::string text = "tunnel is down: " + reason;
    for (auto& weak : listeners_)
      if (auto listener = weak.lock()) listener->close_locked(text);
    for (auto& weak : connections_)
      if (auto conn = weak.lock()) conn->abort_locked(text);
    listeners_.clear();
    connections_.clear();
    if (added_) netif_remove(&netif_);
    added_ = false;
  }
  {
    std::lock_guard lock(out_mutex_);
    out_stopped_ = true;
    out_queue_.clear();
  }
  out_cv_.notify_all();
  link_->close();
  state_cv_.notify_all();
}

// The timeout covers the whole call. Each round writes as much as the send buffer takes, at most
// 65535 bytes because `tcp_write` takes a 16-bit length: with 5744 bytes free and 100000 to send,
// 5744 go now and the rest after ACKs free room.
void LwipStream::send_all(std::string_view bytes, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    uint64_t seen = 0;
    {
      CoreLock core;
      {
        std::lock_guard lock(conn_->mutex);
        throw_if_failed_locked();
        // Taken before writing, so an ACK arriving between `tcp_write` and the wait below changes
        // the count and is not missed.
        seen = conn_->sent_events;
      }
      if (!conn_->pcb) throw StreamError("connection gone");
      const size_t room = std::min<size_t>({tcp_sndbuf(conn_->pcb), bytes.size(), 0xFFFF});
      if (room > 0) {
        const err_t err =
            tcp_write(conn_->pcb, bytes.data(), static_cast<u16_t>(room), TCP_WRITE_FLAG_COPY);
        // ERR_MEM means lwIP's queue is full right now; the loop waits for an ACK and tries again.
        if (err == ERR_OK)
          bytes.remove_prefix(room);
        else if (err != ERR_MEM)
          throw StreamError(err_text(err));
      }
      tcp_output(conn_->pcb);
    }
    if (bytes.empty()) break;
    std::unique_lock lock(conn_->mutex);
    // Waits in slices of at most 100 ms. The deadline is checked after each wait, so the call
    // fails once it passes even if some bytes went out.
    const auto until = std::min(deadline, Clock::now() + WAIT_SLICE);
    conn_->cv.wait_until(lock, until, [&] {
      return conn_->sent_events != seen || conn_->closed || !conn_->error.empty();
    });
    if (Clock::now() >= deadline) throw StreamError("send timed out");
  }
}

// Returns an empty string on timeout with no data. Bytes already buffered are handed out before a
// peer close or an error is reported, but a local close fails at once.
std::string LwipStream::receive(size_t max, milliseconds timeout) {
  std::string out;
  {
    std::unique_lock lock(conn_->mutex);
    conn_->cv.wait_for(lock, timeout, [&] {
      return !conn_->rx.empty() || conn_->peer_closed || conn_->closed || !conn_->error.empty();
    });
    if (conn_->closed) throw StreamError("stream closed");
    if (conn_->rx.empty()) {
      if (!conn_->error.empty()) throw StreamError(conn_->error);
      if (conn_->peer_closed) throw StreamError("connection closed by the phone");
      return {};
    }
    const size_t n = std::min(max, conn_->rx.size());
    out.assign(conn_->rx, 0, n);
    conn_->rx.erase(0, n);
  }
  // Open the window only for what was taken: unread data stays bounded.
  CoreLock core;
  if (conn_->pcb)
    for (size_t left = out.size(); left > 0;) {
      const auto step = static_cast<u16_t>(std::min<size_t>(left, 0xFFFF));
      tcp_recved(conn_->pcb, step);
      left -= step;
    }
  return out;
}

// Closes the pcb and unregisters under the core lock before marking `closed`, in lock order; safe
// to call again, as `close_locked` does nothing once the pcb is gone.
void LwipStream::close() {
  {
    CoreLock core;
    conn_->close_locked();
    iface_->forget_locked(conn_.get());
  }
  conn_->notify([&] { conn_->closed = true; });
}

class LwipDialer final : public StreamDialer {
 public:
  // Holds the interface weakly, so a dialer kept elsewhere does not keep a taken-down interface
  // alive.
  explicit LwipDialer(std::weak_ptr<Interface> iface) : iface_(std::move(iface)) {}

  std::unique_ptr<ByteStream> connect(const std::string& host, uint16_t port,
                                      milliseconds timeout) override {
    auto iface = iface_.lock();
    if (!iface) throw StreamError("tunnel is gone");
    const ip_addr_t remote = parse_ip6(host);
    const std::string where = "[" + host + "]:" + std::to_string(port);
    auto conn = std::make_shared<Connection>();
    {
      CoreLock core;
      if (!iface->added_locked()) throw StreamError(iface->down_text());
      tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V6);
      if (!pcb) throw StreamError("out of memory in the tunnel stack");
      // Attached before binding, so every failure path below can release the pcb through
      // `abort_locked`.
      attach_locked(*conn, pcb, iface->ack_at_once());
      // Port 0 lets lwIP pick the local port, drawn from the generator seeded in `ensure_stack`.
      err_t err = tcp_bind(pcb, &iface->local(), 0);
      if (err == ERR_OK) {
        // Pins the pcb to this tunnel's netif, so its traffic does not go out through another
        // tunnel's interface.
        tcp_bind_netif(pcb, iface->netif_locked());
        err = tcp_connect(pcb, &remote, port, on_connected);
      }
      if (err != ERR_OK) {
        conn->abort_locked(err_text(err));
        throw StreamError("connecting to " + where + ": " + err_text(err));
      }
      iface->register_locked(conn);
    }
    // The stream exists before the wait, so its `close` can clean up a connection that failed or
    // timed out.
    auto stream = std::make_unique<LwipStream>(iface, conn);
    std::unique_lock lock(conn->mutex);
    conn->cv.wait_for(lock, timeout, [&] { return conn->connected || !conn->error.empty(); });
    if (conn->connected && conn->error.empty()) return stream;
    const std::string why = conn->error.empty() ? "timed out" : conn->error;
    // `close` takes the core lock and then the connection mutex; holding that mutex here would
    // invert the lock order.
    lock.unlock();
    stream->close();
    throw StreamError("connecting to " + where + ": " + why);
  }

 private:
  std::weak_ptr<Interface> iface_;
};

class ListenerHandle final : public LwipListener {
 public:
  explicit ListenerHandle(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}
  ~ListenerHandle() override { close(); }

  // Null passes through from a timed-out `Listener::accept`; each returned stream shares the
  // listener's interface.
  std::unique_ptr<ByteStream> accept(milliseconds timeout) override {
    auto conn = listener_->accept(timeout);
    if (!conn) return nullptr;
    return std::make_unique<LwipStream>(listener_->iface(), std::move(conn));
  }

  void close() override {
    CoreLock core;
    listener_->close_locked("listener closed");
  }

 private:
  std::shared_ptr<Listener> listener_;
};

std::shared_ptr<StreamDialer> Interface::dialer() {
  return std::make_shared<LwipDialer>(weak_from_this());
}

std::unique_ptr<LwipListener> Interface::listen(uint16_t port) {
  // Created before the core lock, and holding a strong reference to the interface, so the listener
  // lives as long as any handle to it.
  auto listener = std::make_shared<Listener>(shared_from_this());
  CoreLock core;
  if (!added_) throw StreamError(down_text());
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V6);
  if (!pcb) throw StreamError("out of memory in the tunnel stack");
  if (tcp_bind(pcb, &local_, port) != ERR_OK) {
    tcp_abort(pcb);
    throw StreamError("tunnel port " + std::to_string(port) + " is taken");
  }
  // On success lwIP frees `pcb` and returns a new listening pcb; on failure `pcb` is still ours
  // and must be aborted.
  tcp_pcb* listening = tcp_listen_with_backlog(pcb, MAX_PENDING_ACCEPTS);
  if (!listening) {
    tcp_abort(pcb);
    throw StreamError("cannot listen on tunnel port " + std::to_string(port));
  }
  listener->start_locked(listening);
  register_listener_locked(listener);
  return std::make_unique<ListenerHandle>(std::move(listener));
}

}  // namespace

// Built with `make_shared`, since `dialer` and `listen` rely on `weak_from_this` and
// `shared_from_this`. `start` may throw before the threads run, and the interface is then
// released.
std::shared_ptr<LwipInterface> LwipInterface::open(std::unique_ptr<PacketLink> link,
                                                   const LwipInterfaceConfig& config,
                                                   std::string initial) {
  auto iface = std::make_shared<Interface>(std::move(link), config);
  iface->start(std::move(initial));
  return iface;
}

}  // namespace tarvolo::ios
