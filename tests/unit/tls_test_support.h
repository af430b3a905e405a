// Certificates and TLS clients for the tls/ tests: throwaway EC keys and
// self-signed certificates written as PEM files, and a blocking OpenSSL
// client on one end of a socket pair (writes never raise SIGPIPE).
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "tls/socket_bio.h"

namespace wharfd::testing {

// A temporary directory with `cert.pem`, `key.pem` (its key), `both.pem`
// (certificate and key in one file) and `other-key.pem` (a key of no
// certificate here).
class CertificateFiles {
 public:
  CertificateFiles() {
    char pattern[] = "/tmp/wharfd-tls-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    EVP_PKEY* other = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    write(path("cert.pem"), [&](FILE* f) { PEM_write_X509(f, cert); });
    write(path("key.pem"), [&](FILE* f) { PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
    write(path("both.pem"), [&](FILE* f) {
      PEM_write_X509(f, cert);
      PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    write(path("other-key.pem"),
          [&](FILE* f) { PEM_write_PrivateKey(f, other, nullptr, nullptr, 0, nullptr, nullptr); });
    write(path("garbage.pem"), [](FILE* f) { std::fputs("-----BEGIN CERTIFICATE-----\nnot base64\n", f); });
    X509_free(cert);
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
  }
  ~CertificateFiles() {
    for (const char* name : {"cert.pem", "key.pem", "both.pem", "other-key.pem", "garbage.pem"})
      ::unlink(path(name).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  template <typename Writer>
  static void write(const std::string& file, Writer writer) {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    writer(f);
    std::fclose(f);
  }
  std::string dir_;
};

// A blocking TLS client on `fd` (not owned). `max_version` limits the
// protocol (TLS1_2_VERSION or TLS1_3_VERSION); `session` is offered for
// resumption when given. Without `tickets` the client asks for none and a
// TLS 1.2 session resumes by its id.
class TlsClient {
 public:
  TlsClient(int fd, int max_version = TLS1_3_VERSION, SSL_SESSION* session = nullptr, bool tickets = true) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx_, max_version);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (!tickets) SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    ssl_ = SSL_new(ctx_);
    // Without SIGPIPE: the tests run with the session's handlers, where a
    // client thread's write to a closed socket would end the test process.
    BIO* bio = tls::new_socket_bio(fd);
    SSL_set_bio(ssl_, bio, bio);
    if (session) SSL_set_session(ssl_, session);
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool handshake() { return SSL_connect(ssl_) == 1; }
  bool send(const std::string& text) {
    return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
  }
  // Reads until `count` bytes or the end of the stream.
  std::string receive(size_t count) {
    std::string got;
    char block[16384];
    while (got.size() < count) {
      int n = SSL_read(ssl_, block, static_cast<int>(std::min(sizeof block, count - got.size())));
      if (n <= 0) break;
      got.append(block, static_cast<size_t>(n));
    }
    return got;
  }
  // True once the peer's close_notify has arrived.
  bool at_end() {
    char c;
    return SSL_read(ssl_, &c, 1) <= 0 && SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN;
  }
  void close_notify() { SSL_shutdown(ssl_); }
  SSL_SESSION* session() { return SSL_get1_session(ssl_); }
  bool resumed() { return SSL_session_reused(ssl_) == 1; }
  SSL* ssl() { return ssl_; }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
};

inline void set_receive_timeout(int fd, int seconds = 5) {
  timeval limit{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace wharfd::testing
