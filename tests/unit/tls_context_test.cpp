// Loading certificate and key: every pair that cannot serve is refused with
// a reason that names the file, and a good pair serves a handshake.
#include "tls/context.h"

#include <thread>

#include "tls_test_support.h"

namespace wharfd::tls {
namespace {

using testing::CertificateFiles;

struct LoadCase {
  const char* certificate;  // file names in CertificateFiles, "" for none
  const char* key;
  const char* ciphers;
  const char* reason;  // expected in the error; nullptr: loads
};

class ContextTest : public ::testing::TestWithParam<LoadCase> {
 protected:
  static CertificateFiles& files() {
    static CertificateFiles f;
    return f;
  }
};

TEST_P(ContextTest, LoadsOrNamesTheReason) {
  const LoadCase& c = GetParam();
  TlsSettings settings;
  settings.certificate_file = files().path(c.certificate);
  if (*c.key) settings.key_file = files().path(c.key);
  settings.ciphers = c.ciphers;
  std::optional<std::string> error = load_context(settings);
  if (!c.reason) {
    EXPECT_FALSE(error) << *error;
    EXPECT_NE(context(), nullptr);
    return;
  }
  ASSERT_TRUE(error);
  EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
  EXPECT_EQ(context(), nullptr);  // a failed load keeps nothing
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ContextTest,
    ::testing::Values(LoadCase{"cert.pem", "key.pem", "", nullptr},
                      LoadCase{"both.pem", "", "", nullptr},  // the key in the certificate file
                      LoadCase{"cert.pem", "key.pem", "ECDHE+AESGCM:TLS_AES_256_GCM_SHA384", nullptr},
                      LoadCase{"missing.pem", "key.pem", "", "No such file or directory"},
                      LoadCase{"cert.pem", "missing-key.pem", "", "missing-key.pem: No such file"},
                      LoadCase{"cert.pem", "", "", "TLS key"},  // no key in the certificate file
                      LoadCase{"cert.pem", "other-key.pem", "", "does not match"},
                      LoadCase{"garbage.pem", "key.pem", "", "TLS certificate"},
                      LoadCase{"key.pem", "key.pem", "", "TLS certificate"},
                      LoadCase{"cert.pem", "key.pem", "NO-SUCH-CIPHER", "TLS ciphers"},
                      LoadCase{"cert.pem", "key.pem", "TLS_NO_SUCH_SUITE", "TLS ciphers"}));

TEST(ContextProtocols, OnlyTls12AndTls13AreSpoken) {
  static CertificateFiles files;
  TlsSettings settings;
  settings.certificate_file = files.path("both.pem");
  ASSERT_FALSE(load_context(settings));
  for (int version : {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION}) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    testing::set_receive_timeout(ends[0]);
    testing::set_receive_timeout(ends[1]);
    bool server_ok = false;
    std::thread server([&] {
      SSL* ssl = SSL_new(context());
      SSL_set_fd(ssl, ends[1]);
      server_ok = SSL_accept(ssl) == 1;
      SSL_free(ssl);
      shutdown(ends[1], SHUT_RDWR);
    });
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(client_ctx, 0);  // let the client offer the old versions at all
    SSL_CTX_set_min_proto_version(client_ctx, version);
    SSL_CTX_set_max_proto_version(client_ctx, version);
    SSL* client = SSL_new(client_ctx);
    SSL_set_fd(client, ends[0]);
    bool client_ok = SSL_connect(client) == 1;
    server.join();
    bool wanted = version >= TLS1_2_VERSION;
    EXPECT_EQ(client_ok && server_ok, wanted) << std::hex << version;
    SSL_free(client);
    SSL_CTX_free(client_ctx);
    close(ends[0]);
    close(ends[1]);
  }
}

TEST(ContextTickets, FreshKeysOpenNoEarlierTicket) {
  static CertificateFiles files;
  TlsSettings settings;
  settings.certificate_file = files.path("both.pem");
  ASSERT_FALSE(load_context(settings));
  ASSERT_TRUE(renew_ticket_keys());
  // One full handshake to get a ticket, one resumption with it; then new
  // keys (another client session) and the same ticket must not resume.
  auto connect = [](SSL_SESSION* offered, bool* resumed) {
    int ends[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
    testing::set_receive_timeout(ends[0]);
    testing::set_receive_timeout(ends[1]);
    std::thread server([&] {
      SSL* ssl = SSL_new(context());
      SSL_set_fd(ssl, ends[1]);
      if (SSL_accept(ssl) == 1) SSL_write(ssl, "x", 1);  // the client reads the tickets with it
      SSL_free(ssl);
    });
    testing::TlsClient client(ends[0], TLS1_3_VERSION, offered);
    EXPECT_TRUE(client.handshake());
    EXPECT_EQ(client.receive(1), "x");
    *resumed = client.resumed();
    SSL_SESSION* session = client.session();
    client.close_notify();  // a client freed without it drops its session
    server.join();
    close(ends[0]);
    close(ends[1]);
    return session;
  };
  bool resumed = true;
  SSL_SESSION* first = connect(nullptr, &resumed);
  EXPECT_FALSE(resumed);

  SSL_SESSION_free(connect(first, &resumed));
  EXPECT_TRUE(resumed);
  ASSERT_TRUE(renew_ticket_keys());
  SSL_SESSION_free(connect(first, &resumed));
  EXPECT_FALSE(resumed);
  SSL_SESSION_free(first);
}

}  // namespace
}  // namespace wharfd::tls
