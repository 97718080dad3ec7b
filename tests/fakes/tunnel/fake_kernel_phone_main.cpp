// The phone's end of a userspace tunnel with the phone's own network stack
// played by the Linux kernel: a private network namespace holding a TUN
// device with the phone's address, RSD and DTX on kernel sockets there, and
// the link to the host spoken in TLS as lockdown services speak it. Each TLS
// record from the host must carry exactly one IPv6 packet; a record holding
// anything else is logged ("framing <bytes>") and ends the link.
//
//   tarvolo-fake-kernel-phone --probe
//   tarvolo-fake-kernel-phone --fd N --host-cert PEM [--prefix fd00:7b::]
//       [--rsd-port P] [--dtx-port Q] [--mtu M] [--udid U] [--log FILE]
//       [--bulk-port B] [--image-ticket T]
//
// The bulk port (benchmarks) takes 'u' or 'd' and a u64 big-endian count:
// 'u' reads that many bytes and answers one byte, 'd' sends that many.
//
// --probe only checks that a namespace and a TUN device can be made (exit 0,
// else 77 with the reason on standard error).

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "engine/ios/cdtunnel.h"
#include "engine/ios/tcp_stream.h"
#include "fakes/fake_iphone.h"
#include "fakes/tunnel/tls_channel.h"

namespace {

using namespace tarvolo;
using namespace std::chrono_literals;

constexpr const char* INTERFACE = "tvphone0";
constexpr int PROBE_UNAVAILABLE = 77;
// Packets from the phone waiting for the link before the TUN is left unread
// (the kernel then drops and TCP resends, as on a slow cable).
constexpr size_t MAX_QUEUED_TO_HOST = 512;

struct Options {
  int fd = -1;
  bool probe = false;
  std::string host_cert;
  std::string prefix = "fd00:7b::";
  uint16_t rsd_port = 58783;
  uint16_t dtx_port = 50101;
  uint16_t mounter_port = 50102;
  // Set: the phone starts without the developer image and mounts one signed
  // with this ticket; the instruments service appears once it is mounted.
  std::string image_ticket;
  uint16_t bulk_port = 0;
  uint32_t mtu = 1500;
  std::string udid;
  std::string log_path;
};

FILE* g_log = nullptr;
test::PeerLog g_phone_log;
std::atomic<bool> g_stop{false};

[[noreturn]] void die(const std::string& why, int code = 1) {
  std::fprintf(stderr, "fake kernel phone: %s\n", why.c_str());
  std::_Exit(code);
}

void log_line(const std::string& line) {
  if (!g_log) return;
  std::fprintf(g_log, "%s\n", line.c_str());
  std::fflush(g_log);
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Own namespace, loopback up, the TUN device up with the phone's address.
// Returns the TUN descriptor or -1 with `why`.
int make_phone_network(const Options& options, std::string& why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return -1;
  }
  // Addresses usable at once: no duplicate detection on a fresh link.
  for (const char* scope : {"all", "default"})
    write_file(std::string("/proc/sys/net/ipv6/conf/") + scope + "/accept_dad", "0");
  const int ctl = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ctl < 0) {
    why = std::string("IPv6 socket: ") + std::strerror(errno);
    return -1;
  }
  const auto set_up = [&](const char* name) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    return ::ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0;
  };
  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) {
    why = std::string("/dev/net/tun: ") + std::strerror(errno);
    ::close(ctl);
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, INTERFACE, IFNAMSIZ - 1);
  bool ok = ::ioctl(tun, TUNSETIFF, &ifr) == 0;
  if (ok) {
    ifr.ifr_mtu = static_cast<int>(options.mtu);
    ok = ::ioctl(ctl, SIOCSIFMTU, &ifr) == 0;
  }
  ok = ok && set_up("lo") && set_up(INTERFACE) && ::ioctl(ctl, SIOCGIFINDEX, &ifr) == 0;
  if (ok) {
    struct {
      in6_addr address;
      uint32_t prefix_length;
      int index;
    } request{};
    ok = inet_pton(AF_INET6, (options.prefix + "1").c_str(), &request.address) == 1;
    request.prefix_length = 64;
    request.index = ifr.ifr_ifindex;
    ok = ok && ::ioctl(ctl, SIOCSIFADDR, &request) == 0;
  }
  if (!ok) {
    why = std::string("TUN set-up: ") + std::strerror(errno);
    ::close(tun);
    ::close(ctl);
    return -1;
  }
  ::close(ctl);
  return tun;
}

int listen_on(const std::string& address, uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 where{};
  where.sin6_family = AF_INET6;
  where.sin6_port = htons(port);
  inet_pton(AF_INET6, address.c_str(), &where.sin6_addr);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A fresh address may still be tentative for a moment: try for a while.
  bool bound = false;
  for (int attempt = 0; fd >= 0 && !bound && attempt < 300; ++attempt) {
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    if (!bound && errno != EADDRNOTAVAIL) break;
    if (!bound) std::this_thread::sleep_for(10ms);
  }
  if (!bound || ::listen(fd, 16) != 0)
    die("cannot listen on [" + address + "]:" + std::to_string(port) + ": " + std::strerror(errno));
  return fd;
}

template <typename Handler>
void serve(int listener, Handler handler) {
  std::thread([listener, handler] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([fd, handler] {
        ios::TcpStream stream(fd);
        // Nagle back on, as the phone has it: a short tail segment then waits
        // for the ACK of what went before, which delayed ACKs would hold up.
        const int off = 0;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
        try {
          handler(stream);
        } catch (const std::exception&) {
          // the host went away
        }
      }).detach();
    }
  }).detach();
}

void serve_bulk(ios::ByteStream& stream) {
  std::string header;
  while (header.size() < 9) header += stream.receive(9 - header.size(), 10s);
  uint64_t count = 0;
  for (size_t i = 1; i < 9; ++i) count = count << 8 | static_cast<unsigned char>(header[i]);
  if (header[0] == 'u') {
    for (uint64_t got = 0; got < count;) got += stream.receive(256 * 1024, 10s).size();
    stream.send_all("k", 5s);
  } else {
    const std::string block(64 * 1024, 'b');
    for (uint64_t sent = 0; sent < count; sent += block.size())
      stream.send_all(
          std::string_view(block).substr(0, std::min<uint64_t>(block.size(), count - sent)), 10s);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

X509* read_certificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// TLS server on the link, admitting only the host's certificate.
SSL* accept_host(int fd, const std::string& host_cert_pem) {
  const testing::TlsIdentity own = testing::make_tls_identity("fake iPhone");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  X509* cert = read_certificate(own.certificate_pem);
  BIO* key_bio = BIO_new_mem_buf(own.key_pem.data(), static_cast<int>(own.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (!ctx || !cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1)
    die("TLS set-up failed");
  X509_free(cert);
  EVP_PKEY_free(key);
  // The chain is ours to judge below: the pairing record's certificate is
  // self-signed, so only an exact match counts.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) die("TLS handshake with the host failed");
  X509* expected = read_certificate(host_cert_pem);
  X509* presented = SSL_get1_peer_certificate(ssl);
  const bool paired = expected && presented && X509_cmp(expected, presented) == 0;
  X509_free(expected);
  X509_free(presented);
  if (!paired) {
    log_line("refused 0 0");
    die("host certificate is not the paired one");
  }
  return ssl;
}

std::string read_handshake(SSL* ssl) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    if (auto size = ios::cdtunnel_frame_size(buffer); size && buffer.size() >= *size) {
      if (buffer.size() != *size) die("bytes after the handshake request");
      return buffer.substr(10);
    }
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) die("link closed during the handshake");
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

bool is_one_packet(const unsigned char* record, size_t size) {
  return size >= 40 && (record[0] >> 4) == 6 && 40u + (record[4] << 8 | record[5]) == size;
}

// Moves packets between the TLS link and the TUN device until the host leaves.
[[noreturn]] void pump(SSL* ssl, int fd, int tun) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(tun, F_SETFL, ::fcntl(tun, F_GETFL) | O_NONBLOCK);
  std::deque<std::string> to_host;
  unsigned char record[20000];
  for (;;) {
    pollfd fds[2] = {
        {fd, static_cast<short>(POLLIN | (to_host.empty() ? 0 : POLLOUT)), 0},
        {tun, static_cast<short>(to_host.size() < MAX_QUEUED_TO_HOST ? POLLIN : 0), 0}};
    if (SSL_pending(ssl) == 0 && ::poll(fds, 2, -1) < 0 && errno != EINTR) die("poll failed");
    // Records from the host; SSL_read hands over one record at a time.
    for (;;) {
      const int n = SSL_read(ssl, record, sizeof record);
      if (n <= 0) {
        const int error = SSL_get_error(ssl, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
        std::_Exit(0);  // the host closed the link
      }
      if (!is_one_packet(record, static_cast<size_t>(n))) {
        log_line("framing " + std::to_string(n) + " 0");
        die("a TLS record of " + std::to_string(n) + " bytes is not exactly one IPv6 packet", 3);
      }
      if (::write(tun, record, static_cast<size_t>(n)) < 0 && errno != EAGAIN)
        die("TUN write failed");
    }
    // Packets from the phone's stack, one read each.
    while (to_host.size() < MAX_QUEUED_TO_HOST) {
      char packet[70000];
      const ssize_t n = ::read(tun, packet, sizeof packet);
      if (n <= 0) break;
      to_host.emplace_back(packet, static_cast<size_t>(n));
    }
    while (!to_host.empty()) {
      const int n =
          SSL_write(ssl, to_host.front().data(), static_cast<int>(to_host.front().size()));
      if (n <= 0) {
        const int error = SSL_get_error(ssl, n);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) break;
        std::_Exit(0);
      }
      to_host.pop_front();
    }
  }
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--probe") {
      options.probe = true;
      continue;
    }
    if (i + 1 >= argc) die("missing value for " + key, 2);
    const std::string value = argv[++i];
    if (key == "--fd")
      options.fd = std::atoi(value.c_str());
    else if (key == "--host-cert")
      options.host_cert = value;
    else if (key == "--prefix")
      options.prefix = value;
    else if (key == "--rsd-port")
      options.rsd_port = static_cast<uint16_t>(std::atoi(value.c_str()));
    else if (key == "--dtx-port")
      options.dtx_port = static_cast<uint16_t>(std::atoi(value.c_str()));
    else if (key == "--mtu")
      options.mtu = static_cast<uint32_t>(std::atoi(value.c_str()));
    else if (key == "--udid")
      options.udid = value;
    else if (key == "--bulk-port")
      options.bulk_port = static_cast<uint16_t>(std::atoi(value.c_str()));
    else if (key == "--log")
      options.log_path = value;
    else if (key == "--image-ticket")
      options.image_ticket = value;
    else
      die("unknown option " + key, 2);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::string why;
  const int tun = make_phone_network(options, why);
  if (tun < 0) die("unavailable: " + why, PROBE_UNAVAILABLE);
  if (options.probe) return 0;
  if (options.fd < 0 || options.host_cert.empty()) die("--fd and --host-cert are needed", 2);

  if (!options.log_path.empty()) {
    g_log = std::fopen(options.log_path.c_str(), "a");
    if (!g_log) die("cannot open --log");
    g_phone_log.set_sink([](const test::PeerCall& call) {
      std::fprintf(g_log, "%s %.17g %.17g\n", call.name.c_str(), call.lat, call.lng);
      std::fflush(g_log);
    });
  }
  static test::FakePeerOptions phone;
  if (!options.udid.empty()) phone.udid = options.udid;
  phone.os_version = "17.4.1";
  if (!options.image_ticket.empty()) {
    phone.offer_dtx_service = false;
    phone.mounter = std::make_shared<test::FakeImageMounterState>();
    phone.mounter->accepted_ticket = options.image_ticket;
  }

  // Services listen before the handshake answer, as on the phone.
  const std::string address = options.prefix + "1";
  const uint16_t dtx_port = options.dtx_port;
  const uint16_t mounter_port = options.mounter_port;
  serve(listen_on(address, options.rsd_port), [dtx_port, mounter_port](ios::ByteStream& stream) {
    test::serve_rsd(stream, phone, dtx_port, g_phone_log, g_stop, mounter_port);
  });
  serve(listen_on(address, options.mounter_port), [](ios::ByteStream& stream) {
    test::serve_image_mounter(stream, phone, g_phone_log, g_stop);
  });
  serve(listen_on(address, options.dtx_port),
        [](ios::ByteStream& stream) { test::serve_dtx(stream, phone, g_phone_log, g_stop); });

  if (options.bulk_port) serve(listen_on(address, options.bulk_port), serve_bulk);

  SSL* ssl = accept_host(options.fd, read_file(options.host_cert));
  try {
    (void)ios::parse_cdtunnel_request(read_handshake(ssl));
  } catch (const std::exception& e) {
    die(std::string("handshake: ") + e.what());
  }
  const ios::CdTunnelParameters params{options.prefix + "2", options.mtu,
                                       "ffff:ffff:ffff:ffff::", address, options.rsd_port};
  const std::string reply = ios::encode_cdtunnel_response(params);
  if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0)
    die("handshake answer failed");
  pump(ssl, options.fd, tun);
}
