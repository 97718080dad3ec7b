#pragma once
// A local HTTPS server for the client, sync and binary tests: cpp-httplib's
// SSL server with a throw-away authority and certificate (127.0.0.1 and
// localhost) made with the openssl tool once per test process.

#include <httplib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/process.h"
#include "test_support.h"

namespace tarvolo::test {

struct TestAuthority {
  std::filesystem::path ca_cert, server_cert, server_key, other_ca_cert;
};

inline void run_openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  ProcessResult r = run_process(argv, options);
  if (!r.ok()) throw std::runtime_error("openssl failed: " + r.err);
}

// Generates an EC P-256 key pair: private key PEM and public key PEM.
inline void make_ec_key_pair(const std::filesystem::path& private_pem,
                             const std::filesystem::path& public_pem) {
  run_openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
               private_pem.string()});
  run_openssl({"pkey", "-in", private_pem.string(), "-pubout", "-out", public_pem.string()});
}

inline const TestAuthority& test_authority() {
  static TempDir dir;
  static const TestAuthority authority = [] {
    const auto d = dir.path();
    TestAuthority a{d / "ca.pem", d / "server.pem", d / "server.key", d / "other-ca.pem"};
    for (const char* name : {"ca", "other"}) {
      run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-days", "2", "-subj", std::string("/CN=Tarvolo test ") + name, "-keyout",
                   (d / (std::string(name) + ".key")).string(), "-out",
                   (d / (std::string(name) == "ca" ? "ca.pem" : "other-ca.pem")).string(),
                   "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign"});
    }
    write_text(d / "ext.cnf",
               "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-subj", "/CN=127.0.0.1", "-keyout", a.server_key.string(), "-out",
                 (d / "server.csr").string()});
    run_openssl({"x509", "-req", "-in", (d / "server.csr").string(), "-CA", a.ca_cert.string(),
                 "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile",
                 (d / "ext.cnf").string(), "-out", a.server_cert.string()});
    return a;
  }();
  return authority;
}

class HttpsServer {
 public:
  HttpsServer()
      : server_(test_authority().server_cert.c_str(), test_authority().server_key.c_str()) {
    // One request per connection: stopping never waits on an idle keep-alive.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the test HTTPS server");
  }
  ~HttpsServer() { stop(); }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  [[nodiscard]] httplib::SSLServer& server() { return server_; }
  // Routes are added before start().
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path,
                                const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tarvolo::test
