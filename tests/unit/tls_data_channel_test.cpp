// TLS on a data connection, server side in this process as in a session,
// the client in a thread: a client that resumes the control connection's
// session gets through in TLS 1.2 and 1.3, one that does not is refused
// with 425 unless unreused sessions are accepted, a client without TLS is
// refused, and the layer moves the bytes both ways with close_notify.
#include "tls/data_channel.h"

#include <thread>

#include "control_fixture.h"
#include "server/signals.h"
#include "tls/context.h"
#include "tls/protection.h"
#include "tls/resumable_sessions.h"
#include "tls_test_support.h"
#include "transfer/copy_io.h"
#include "transfer/data_protection.h"

namespace wharfd::tls {
namespace {

using testing::TlsClient;

// A session as the control connection would have issued it (a ticket, or
// with `tickets` off a TLS 1.2 session id): a full handshake with the
// session's context, the client reading past the server's tickets. The
// client is kept, as a live control connection is; the server's end is
// freed without close_notify, which must not make the session unusable.
class ControlSession {
 public:
  explicit ControlSession(int version, bool tickets = true) {
    socketpair(AF_UNIX, SOCK_STREAM, 0, ends_);
    testing::set_receive_timeout(ends_[0]);
    testing::set_receive_timeout(ends_[1]);
    std::thread server([this] {
      SSL* ssl = SSL_new(context());
      SSL_set_fd(ssl, ends_[1]);
      if (SSL_accept(ssl) == 1) SSL_write(ssl, "2", 1);
      SSL_free(ssl);
    });
    client_ = std::make_unique<TlsClient>(ends_[0], version, nullptr, tickets);
    EXPECT_TRUE(client_->handshake());
    EXPECT_EQ(client_->receive(1), "2");
    server.join();
    session_ = client_->session();
  }
  ~ControlSession() {
    SSL_SESSION_free(session_);
    client_.reset();
    close(ends_[0]);
    close(ends_[1]);
  }
  SSL_SESSION* session() { return session_; }

 private:
  int ends_[2];
  std::unique_ptr<TlsClient> client_;
  SSL_SESSION* session_ = nullptr;
};

class DataChannelTest : public testing::ControlFixture {
 protected:
  static void SetUpTestSuite() {
    static testing::CertificateFiles files;
    TlsSettings settings;
    settings.certificate_file = files.path("both.pem");
    ASSERT_FALSE(load_context(settings));
  }
  void SetUp() override {
    ControlFixture::SetUp();
    ASSERT_TRUE(renew_ticket_keys());
    server::install_session_signal_handlers();
    tls_settings = TlsSettings{};
    protection = Protection{true, true, true};
    transfer::set_data_protection(&data_channel_layer());
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, data_), 0);
    testing::set_receive_timeout(data_[0]);
  }
  void TearDown() override {
    data_channel_layer().release();
    forget_stored_sessions();
    transfer::set_data_protection(nullptr);
    server::reset_signals_in_child();  // the next suite may wait for its children
    close(data_[0]);
    close(data_[1]);
    ControlFixture::TearDown();
  }
  const transfer::DataProtection& layer() { return data_channel_layer(); }

  int data_[2] = {-1, -1};
};

struct ReuseCase {
  int version;
  bool offers_control_session;
  bool accept_unreused;
  bool secured;
  bool tickets = true;  // false: a TLS 1.2 client resumes by session id
};

class DataReuseTest : public DataChannelTest, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(DataReuseTest, OnlyTheControlSessionOpensTheDataConnection) {
  const ReuseCase& c = GetParam();
  tls_settings.accept_unreused_sessions = c.accept_unreused;
  ControlSession control(c.version, c.tickets);
  bool client_done = false;
  std::thread client_thread([&] {
    TlsClient client(data_[0], c.version, c.offers_control_session ? control.session() : nullptr, c.tickets);
    if (client.handshake() && client.resumed() == c.offers_control_session) {
      client_done = client.receive(5) == "hello";
      client.close_notify();
    }
  });
  bool secured = layer().secure(data_[1]);
  EXPECT_EQ(secured, c.secured) << server_wrote();
  if (secured) {
    EXPECT_TRUE(layer().covers(data_[1]));
    EXPECT_TRUE(transfer::write_ready(data_[1], "hello", 5, false));
    EXPECT_EQ(server_wrote(), "");
  } else {
    EXPECT_FALSE(layer().covers(data_[1]));
    EXPECT_EQ(server_wrote(),
              "425 Can't secure data connection: TLS session of the control connection not reused.\r\n");
    shutdown(data_[1], SHUT_RDWR);
  }
  client_thread.join();
  EXPECT_EQ(client_done, c.secured);
}

INSTANTIATE_TEST_SUITE_P(Versions, DataReuseTest,
                         ::testing::Values(ReuseCase{TLS1_3_VERSION, true, false, true},
                                           ReuseCase{TLS1_2_VERSION, true, false, true},
                                           ReuseCase{TLS1_3_VERSION, false, false, false},
                                           ReuseCase{TLS1_2_VERSION, false, false, false},
                                           ReuseCase{TLS1_3_VERSION, false, true, true},
                                           ReuseCase{TLS1_2_VERSION, false, true, true},
                                           ReuseCase{TLS1_2_VERSION, true, false, true, false},
                                           ReuseCase{TLS1_2_VERSION, false, false, false, false}));

// The hand-over's encoding of the sessions by id: what fits the budget goes,
// and an encoding that is cut or garbled adds nothing to the store.
TEST_F(DataChannelTest, SessionsByIdCrossTheHandOverWithinItsBudget) {
  ControlSession control(TLS1_2_VERSION, false);
  const std::string encoded = sessions_for_handover(1024);
  ASSERT_GT(encoded.size(), 2u);
  EXPECT_LE(encoded.size(), 1024u);
  EXPECT_LT(sessions_for_handover(encoded.size() - 1).size(), encoded.size());
  EXPECT_EQ(sessions_for_handover(0), "");

  const size_t held = stored_session_count();
  for (const std::string& broken : {encoded.substr(0, encoded.size() - 1), std::string("\x00\x05" "abcde", 7),
                                    std::string("\xff\xff", 2), std::string("\x01")}) {
    adopt_handed_over_sessions(broken);
    EXPECT_EQ(stored_session_count(), held) << broken.size();
  }
  adopt_handed_over_sessions(encoded);
  EXPECT_GT(stored_session_count(), held);
}

TEST_F(DataChannelTest, ATicketOfAnotherClientSessionIsNotReuse) {
  ControlSession other_client(TLS1_3_VERSION);
  ASSERT_TRUE(renew_ticket_keys());  // this session's own key, made after the fork
  std::thread thief([&] {
    TlsClient client(data_[0], TLS1_3_VERSION, other_client.session());
    client.handshake();
  });
  EXPECT_FALSE(layer().secure(data_[1]));
  shutdown(data_[1], SHUT_RDWR);
  thief.join();
  EXPECT_EQ(server_wrote(),
            "425 Can't secure data connection: TLS session of the control connection not reused.\r\n");
}

TEST_F(DataChannelTest, AClientWithoutTlsIsRefused) {
  const char text[] = "this is not a ClientHello\r\n";
  ASSERT_EQ(write(data_[0], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  EXPECT_FALSE(layer().secure(data_[1]));
  std::string reply = server_wrote();
  EXPECT_EQ(reply.rfind("425 Can't secure data connection: TLS handshake failed (", 0), 0u) << reply;
}

TEST_F(DataChannelTest, UploadReadsToTheClientsCloseAndAnswersIt) {
  ControlSession control(TLS1_3_VERSION);
  std::string upload(300000, 'u');
  for (size_t i = 0; i < upload.size(); i += 7) upload[i] = static_cast<char>(i);
  bool closed_cleanly = false;
  std::thread client_thread([&] {
    TlsClient client(data_[0], TLS1_3_VERSION, control.session());
    if (!client.handshake() || !client.send(upload)) return;
    client.close_notify();
    closed_cleanly = client.at_end();  // the server's close_notify answers it
  });
  ASSERT_TRUE(layer().secure(data_[1]));
  std::string got;
  {
    transfer::NonBlocking non_blocking(data_[1]);
    char block[65536];
    ssize_t n;
    while ((n = transfer::read_ready(data_[1], block, sizeof block)) > 0) got.append(block, static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
  }
  layer().release();
  client_thread.join();
  EXPECT_TRUE(got == upload) << got.size();
  EXPECT_TRUE(closed_cleanly);
}

TEST_F(DataChannelTest, AbandonedDownloadIsA426ErrorNotASignal) {
  ControlSession control(TLS1_3_VERSION);
  std::thread client_thread([&] {
    TlsClient client(data_[0], TLS1_3_VERSION, control.session());
    client.handshake();
    shutdown(data_[0], SHUT_RDWR);  // gone without a word
  });
  ASSERT_TRUE(layer().secure(data_[1]));
  client_thread.join();
  std::string block(1 << 20, 'd');
  transfer::NonBlocking non_blocking(data_[1]);
  errno = 0;
  EXPECT_FALSE(transfer::write_ready(data_[1], block.data(), block.size(), true));
  EXPECT_NE(errno, 0);
  server::run_pending_signal_work();  // no SIGPIPE was recorded: the session goes on
}

}  // namespace
}  // namespace wharfd::tls
