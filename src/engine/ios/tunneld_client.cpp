#include "engine/ios/tunneld_client.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "engine/ios/tcp_stream.h"

namespace tarvolo::ios {
namespace {

// The listing is a few hundred bytes; anything far larger is not the daemon.
constexpr size_t MAX_LISTING_SIZE = 1024 * 1024;
constexpr uint16_t DEFAULT_TUNNELD_PORT = 49151;

bool is_address_literal(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char buffer[16];
  if (::inet_pton(AF_INET, host.c_str(), buffer) == 1) return true;
  // IPv6, with an optional %zone after it.
  const std::string bare = host.substr(0, host.find('%'));
  return ::inet_pton(AF_INET6, bare.c_str(), buffer) == 1;
}

bool parse_port(const std::string& text, uint16_t& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long value = std::stoul(text);
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// "host:port", "[v6]:port", or a bare host with the daemon's usual port.
void split_address(const std::string& address, std::string& host, uint16_t& port) {
  port = DEFAULT_TUNNELD_PORT;
  if (address.empty()) throw std::invalid_argument("empty tunnel daemon address");
  std::string port_text;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos)
      throw std::invalid_argument("bad tunnel daemon address: " + address);
    host = address.substr(1, close - 1);
    if (close + 1 < address.size()) {
      if (address[close + 1] != ':')
        throw std::invalid_argument("bad tunnel daemon address: " + address);
      port_text = address.substr(close + 2);
    }
  } else if (address.find(':') != address.rfind(':')) {
    host = address;  // a bare IPv6 literal
  } else if (const size_t colon = address.find(':'); colon != std::string::npos) {
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  } else {
    host = address;
  }
  if (!port_text.empty() || address.back() == ':') {
    if (!parse_port(port_text, port))
      throw std::invalid_argument("bad tunnel daemon address: " + address);
  }
  // Only an address literal: the listing is local and never needs a lookup.
  if (!is_address_literal(host))
    throw std::invalid_argument("bad tunnel daemon address: " + address);
}

}  // namespace

TunneldClient::TunneldClient(std::string address, std::chrono::milliseconds timeout)
    : address_(std::move(address)), timeout_(timeout) {
  if (address_.empty()) {
    const char* configured = std::getenv(TUNNELD_ADDRESS_VARIABLE);
    address_ = configured && *configured ? configured : std::string(DEFAULT_TUNNELD_ADDRESS);
  }
  split_address(address_, host_, port_);
}

std::vector<TunnelAddress> TunneldClient::list() const {
  httplib::Client client(host_, port_);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout_);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout_ - seconds);
  client.set_connection_timeout(seconds.count(), micros.count());
  client.set_read_timeout(seconds.count(), micros.count());
  client.set_write_timeout(seconds.count(), micros.count());
  std::string body;
  bool too_large = false;
  const auto result = client.Get("/", [&](const char* data, size_t length) {
    if (body.size() + length > MAX_LISTING_SIZE) {
      too_large = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  if (too_large)
    throw std::runtime_error("tunnel daemon at " + address_ + " sent an oversized listing");
  if (!result) throw std::runtime_error("the tunnel daemon is not running at " + address_);
  if (result->status != 200)
    throw std::runtime_error("tunnel daemon at " + address_ + " answered HTTP " +
                             std::to_string(result->status));
  return parse_tunneld_listing(body, std::make_shared<TcpDialer>());
}

std::vector<TunnelAddress> parse_tunneld_listing(std::string_view json,
                                                 std::shared_ptr<StreamDialer> dialer) {
  const auto document = nlohmann::ordered_json::parse(json, nullptr, false);
  if (document.is_discarded() || !document.is_object())
    throw std::runtime_error("tunnel daemon listing is not a JSON object");
  std::vector<TunnelAddress> out;
  for (const auto& [udid, tunnels] : document.items()) {
    if (!tunnels.is_array()) continue;
    for (const auto& tunnel : tunnels) {
      if (!tunnel.is_object()) continue;
      const auto address = tunnel.find("tunnel-address");
      const auto port = tunnel.find("tunnel-port");
      if (address == tunnel.end() || !address->is_string() || port == tunnel.end() ||
          !port->is_number_integer())
        continue;
      const auto port_number = port->get<int64_t>();
      std::string host = address->get<std::string>();
      if (port_number < 1 || port_number > 65535 || !is_address_literal(host)) continue;
      // A link-local address means nothing without its interface.
      const auto interface = tunnel.find("interface");
      if (host.rfind("fe80:", 0) == 0 && host.find('%') == std::string::npos &&
          interface != tunnel.end() && interface->is_string() &&
          !interface->get<std::string>().empty())
        host += "%" + interface->get<std::string>();
      out.push_back({udid, std::move(host), static_cast<uint16_t>(port_number), dialer});
    }
  }
  return out;
}

}  // namespace tarvolo::ios
