// The control relay in a process of its own, between a TLS client on one
// socket pair and the plain end on another: both directions, both orders
// of ending, a large reply, and a client that never speaks TLS.
#include "tls/control_relay.h"

#include <poll.h>
#include <sys/wait.h>
#include <thread>

#include "tls/context.h"
#include "tls/socket_bio.h"
#include "tls_test_support.h"

namespace wharfd::tls {
namespace {

using testing::TlsClient;

class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static testing::CertificateFiles files;
    TlsSettings settings;
    settings.certificate_file = files.path("both.pem");
    ASSERT_FALSE(load_context(settings));
    ASSERT_TRUE(renew_ticket_keys());
  }

  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, tcp_), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, plain_), 0);
    for (int fd : {tcp_[0], plain_[0]}) testing::set_receive_timeout(fd);
    relay_ = fork();
    ASSERT_GE(relay_, 0);
    if (relay_ == 0) {
      close(tcp_[0]);
      close(plain_[0]);
      SSL* ssl = SSL_new(context());
      BIO* bio = new_socket_bio(tcp_[1]);
      SSL_set_bio(ssl, bio, bio);
      SSL_set_accept_state(ssl);
      _exit(relay_control_connection(ssl, tcp_[1], plain_[1]));
    }
    close(tcp_[1]);
    close(plain_[1]);
  }
  void TearDown() override {
    close(tcp_[0]);
    close(plain_[0]);
    if (relay_ > 0) {
      kill(relay_, SIGKILL);
      waitpid(relay_, nullptr, 0);
    }
  }

  // What the serving process reads: `count` bytes or up to the end.
  std::string plain_receive(size_t count) {
    std::string got;
    char block[16384];
    while (got.size() < count) {
      ssize_t n = read(plain_[0], block, std::min(sizeof block, count - got.size()));
      if (n <= 0) break;
      got.append(block, static_cast<size_t>(n));
    }
    return got;
  }
  bool plain_at_end() {
    char c;
    return read(plain_[0], &c, 1) == 0;
  }
  void plain_send(const std::string& text) {
    ASSERT_EQ(write(plain_[0], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The relay's exit status, or -1 when it is still running after 5 s.
  int relay_status() {
    for (int i = 0; i < 500; i++) {
      int status;
      if (waitpid(relay_, &status, WNOHANG) == relay_) {
        relay_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

  int tcp_[2] = {-1, -1};
  int plain_[2] = {-1, -1};
  pid_t relay_ = -1;
};

TEST_F(RelayTest, ClientCloseReachesTheServingProcessAndItsLastReplyTheClient) {
  const std::string command = "USER carol\r\n";
  const std::string reply = "331 Password required for carol.\r\n";
  const std::string goodbye = "221 You could at least say goodbye.\r\n";
  TlsClient client(tcp_[0]);
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.send(command));
  EXPECT_EQ(plain_receive(command.size()), command);
  plain_send(reply);
  EXPECT_EQ(client.receive(reply.size()), reply);
  client.close_notify();
  EXPECT_TRUE(plain_at_end());  // the serving process reads the end of its input
  plain_send(goodbye);
  shutdown(plain_[0], SHUT_WR);
  EXPECT_EQ(client.receive(goodbye.size()), goodbye);
  EXPECT_TRUE(client.at_end());
  EXPECT_EQ(relay_status(), 0);
}

TEST_F(RelayTest, ServingProcessEndFlushesALargeReplyThenCloses) {
  TlsClient client(tcp_[0]);
  ASSERT_TRUE(client.handshake());
  std::string reply;
  for (int i = 0; reply.size() < (1 << 20); i++) reply += "214-line " + std::to_string(i) + "\r\n";
  // More than the socket pair and the relay's buffers hold: the writer
  // waits for the client, which reads only once it has all been written.
  std::thread serving([&] {
    plain_send(reply);
    close(plain_[0]);
    plain_[0] = -1;
  });
  std::string got = client.receive(reply.size());
  serving.join();
  EXPECT_EQ(got.size(), reply.size());
  EXPECT_TRUE(got == reply) << "relay status " << relay_status();
  EXPECT_TRUE(client.at_end());
  EXPECT_EQ(relay_status(), 0);
}

TEST_F(RelayTest, EndsWhenTheServingProcessEndsBeforeTheHandshake) {
  close(plain_[0]);
  plain_[0] = -1;
  EXPECT_EQ(relay_status(), 0);
  char c;
  EXPECT_EQ(read(tcp_[0], &c, 1), 0);  // the client's TCP connection is closed
}

TEST_F(RelayTest, AClientWithoutTlsEndsTheRelayAndTheServingProcessInput) {
  const char text[] = "USER carol\r\n";
  ASSERT_EQ(write(tcp_[0], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  EXPECT_EQ(relay_status(), 1);
  EXPECT_TRUE(plain_at_end());  // nothing of it reached the serving process
}

}  // namespace
}  // namespace wharfd::tls
