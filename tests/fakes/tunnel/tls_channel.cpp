/*
 * Creates self-signed certificate identities and opens the host's TLS client end over an already
 * connected socket. connect_tls_channel loads the host identity into a fresh context, runs the
 * handshake without checking the peer, and hands socket, context and session to TlsClientChannel,
 * which frees all three. The channel maps OpenSSL results onto the RecordChannel calls: a byte
 * count, or false or zero with an error string.
 */
#include "fakes/tunnel/tls_channel.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tarvolo::testing {
namespace {

std::string openssl_error(const std::string& what) {
  // Only the earliest queued error is described; the rest of the queue is cleared so it is not
  // reported by a later call.
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return what + ": " + text;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The memory BIO's bytes carry no terminator, so the string is built from the returned length
  // and copied before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

class TlsClientChannel final : public ios::RecordChannel {
 public:
  TlsClientChannel(int fd, SSL_CTX* ctx, SSL* ssl) : fd_(fd), ctx_(ctx), ssl_(ssl) {}
  ~TlsClientChannel() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  TlsClientChannel(const TlsClientChannel&) = delete;
  TlsClientChannel& operator=(const TlsClientChannel&) = delete;

  int fd() const override { return fd_; }

  bool write(std::string_view bytes, std::string& error) override {
    // One SSL_write: one record for anything up to 16 KiB.
    size_t written = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1 || written != bytes.size()) {
      error = openssl_error("TLS write");
      return false;
    }
    return true;
  }

  size_t read(char* buffer, size_t max, std::string& error) override {
    size_t got = 0;
    if (SSL_read_ex(ssl_, buffer, max, &got) != 1) {
      // A clean TLS close from the peer is reported as such; any other failure carries the OpenSSL
      // error text.
      error = SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN ? "closed by the phone"
                                                              : openssl_error("TLS read");
      return 0;
    }
    return got;
  }

  // Bytes already decrypted inside the session are not seen by polling fd; this reports them.
  bool has_buffered_input() const override { return SSL_pending(ssl_) > 0; }

  // Shutting the socket down wakes a blocked read without closing the descriptor, which the
  // destructor still closes.
  void interrupt() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  const int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
};

}  // namespace

TlsIdentity make_tls_identity(const std::string& common_name) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error(openssl_error("key generation"));
  // Version value 2 means an X.509 v3 certificate; validity runs from one hour back to 365 days
  // ahead.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Issuer equal to subject, signed with its own key, makes the certificate self-signed.
  X509_set_issuer_name(cert, name);
  const bool signed_ok = X509_sign(cert, key, EVP_sha256()) > 0;
  BIO* cert_bio = BIO_new(BIO_s_mem());
  BIO* key_bio = BIO_new(BIO_s_mem());
  const bool ok =
      signed_ok && PEM_write_bio_X509(cert_bio, cert) == 1 &&
      PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // These are all freed before the throw below.
  TlsIdentity identity{bio_text(cert_bio), bio_text(key_bio)};
  BIO_free(cert_bio);
  BIO_free(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error(openssl_error("certificate"));
  return identity;
}

std::unique_ptr<ios::RecordChannel> connect_tls_channel(int fd, const TlsIdentity& host) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  // Each failure path frees what exists, closes fd and throws, so the caller's socket is consumed
  // whether or not the handshake succeeds.
  const auto fail = [&](const std::string& what) {
    const std::string text = openssl_error(what);
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    ::close(fd);
    throw std::runtime_error(text);
  };
  if (!ctx) fail("TLS context");
  BIO* cert_bio =
      BIO_new_mem_buf(host.certificate_pem.data(), static_cast<int>(host.certificate_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(host.key_pem.data(), static_cast<int>(host.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  const bool loaded = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context keeps its own references to certificate and key, so the local ones are released
  // here.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!loaded) fail("host certificate");
  // As libimobiledevice: the phone's certificate is not checked by the host.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  ssl = SSL_new(ctx);
  // SSL_connect runs the whole handshake on the socket; the phone must admit this host's
  // certificate for it to return 1.
  if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_connect(ssl) != 1)
    fail("TLS handshake with the phone");
  return std::make_unique<TlsClientChannel>(fd, ctx, ssl);
}

}  // namespace tarvolo::testing
