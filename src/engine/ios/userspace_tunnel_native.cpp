#include "engine/ios/userspace_tunnel_native.h"

#include <algorithm>
#include <utility>

#include "engine/ios/cdtunnel.h"
#include "engine/ios/core_device_proxy_link.h"
#include "engine/ios/lwip_stack.h"
#include "engine/ios/native_rsd_endpoint.h"

namespace tarvolo::ios {

struct NativeUserspaceTunnel::State {
  std::mutex mutex;
  std::shared_ptr<LwipInterface> iface;
  std::shared_ptr<RsdEndpoint> endpoint;
  bool closed = false;  // a close() that came while an open() was running

  void close() {
    std::shared_ptr<LwipInterface> down;
    {
      std::lock_guard lock(mutex);
      closed = true;
      down = iface;
    }
    if (down) down->close();
  }
};

NativeUserspaceTunnel::NativeUserspaceTunnel(std::string udid, LinkFactory open_link,
                                             std::chrono::milliseconds handshake_timeout,
                                             bool immediate_ack)
    : udid_(std::move(udid)),
      open_link_(std::move(open_link)),
      handshake_timeout_(handshake_timeout),
      immediate_ack_(immediate_ack),
      state_(std::make_shared<State>()) {}

NativeUserspaceTunnel::~NativeUserspaceTunnel() { close(); }

std::shared_ptr<RsdEndpoint> NativeUserspaceTunnel::open() {
  using namespace std::chrono;
  std::lock_guard open_lock(open_mutex_);
  std::shared_ptr<LwipInterface> previous;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->iface && state_->iface->is_up()) return state_->endpoint;
    previous = std::exchange(state_->iface, nullptr);
    state_->endpoint.reset();
    state_->closed = false;
  }
  if (previous) previous->close();  // its link died: join its threads now
  std::unique_ptr<PacketLink> link = open_link_();
  if (!link) throw StreamError("userspace tunnel: no link to the phone");

  const auto deadline = steady_clock::now() + handshake_timeout_;
  CdTunnelParameters params;
  std::string rest;
  try {
    link->send(encode_cdtunnel_request(), handshake_timeout_);
    params = parse_cdtunnel_response(receive_cdtunnel_frame(*link, deadline, rest));
  } catch (const std::exception& e) {
    link->close();
    throw StreamError(std::string("userspace tunnel handshake: ") + e.what());
  }

  LwipInterfaceConfig config;
  config.local_address = params.client_address;
  config.mtu = std::min(params.mtu, TUNNEL_INTERFACE_MTU);
  config.max_inbound_packet =
      Ipv6PacketSplitter::HEADER_SIZE + std::max(params.mtu, CD_TUNNEL_REQUEST_MTU);
  config.immediate_ack = immediate_ack_;
  auto iface = LwipInterface::open(std::move(link), config, std::move(rest));

  TunnelAddress address{udid_, params.server_address, params.server_rsd_port, iface->dialer()};
  auto endpoint = std::make_shared<NativeRsdEndpoint>(std::move(address),
                                                      [weak = std::weak_ptr<State>(state_)] {
                                                        if (auto state = weak.lock())
                                                          state->close();
                                                      });
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) {
      state_->iface = iface;
      state_->endpoint = endpoint;
      return endpoint;
    }
  }
  iface->close();
  throw StreamError("userspace tunnel closed while opening");
}

void NativeUserspaceTunnel::close() { state_->close(); }

bool NativeUserspaceTunnel::is_open() const {
  std::lock_guard lock(state_->mutex);
  return state_->iface && state_->iface->is_up();
}

std::unique_ptr<UserspaceTunnel> make_core_device_proxy_tunnel(const std::string& udid) {
  return std::make_unique<NativeUserspaceTunnel>(
      udid, [udid] { return open_core_device_proxy_link(udid); });
}

}  // namespace tarvolo::ios
