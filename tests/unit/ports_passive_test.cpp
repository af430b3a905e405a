// PASV, EPSV and LPSV: the listener on the control connection's local
// address and the reply texts for each family.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "ports_test_support.h"
#include "transfer/data_connection.h"
#include "transfer/data_ports.h"

namespace wharfd::testing {
namespace {

using server::session;
using transfer::open_passive_listener;
using transfer::PassiveKind;

// Installs control-connection addresses with connect_session, opens a listener through the global
// session and compares the reply text with the socket the kernel really gave. The port isn't known
// beforehand, so expected replies are built from bound_port() after each open_passive_listener
// call. A case may open several listeners in a row, and server_wrote() is then read between them
// so each reply is matched alone. The failure cases check for a 425 reply and a passive_socket of
// -1.
class PassiveListener : public PortsFixture {
 protected:
  // The address the listener in the session is really bound to.
  server::SocketAddress bound() {
    server::SocketAddress a;
    // getsockname reads this as the room available and then overwrites it with the real address
    // size, so it has to be set before the call.
    a.length = sizeof a.storage;
    EXPECT_EQ(getsockname(session.passive_socket, a.get(), &a.length), 0);
    return a;
  }
  uint16_t bound_port() {
    auto a = bound();
    return ntohs(a.family() == AF_INET ? reinterpret_cast<sockaddr_in*>(a.get())->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(a.get())->sin6_port);
  }
  // Replies carry the port as two decimal bytes, high byte first: port 40000 gives "156,64", since
  // 156 * 256 + 64 = 40000.
  std::string p1p2() { return std::to_string(bound_port() >> 8) + "," + std::to_string(bound_port() & 0xff); }
  bool listening() {
    int on = 0;
    socklen_t length = sizeof on;
    // SO_ACCEPTCONN turns 1 only after listen(), so a socket that is merely bound doesn't pass.
    return getsockopt(session.passive_socket, SOL_SOCKET, SO_ACCEPTCONN, &on, &length) == 0 && on == 1;
  }
};

TEST_F(PassiveListener, Ipv4Replies) {
  connect_session("127.0.0.1", "127.0.0.1");
  open_passive_listener(PassiveKind::PASV, AF_INET);
  EXPECT_TRUE(listening());
  // describe() includes port and length, so passive_addr has to hold the port the kernel assigned,
  // not just the address asked for.
  EXPECT_EQ(describe(bound()), describe(session.passive_addr));
  // connect_session gives the local address port 21; the listener must take over the host part but
  // not that port.
  EXPECT_NE(bound_port(), 21);
  EXPECT_EQ(server_wrote(), "227 Entering Passive Mode (127,0,0,1," + p1p2() + ")\r\n");

  // Family 0 names no family, so the reply follows the connection's own. In "4,4,...,2" the
  // numbers are IP version 4, four address bytes and, after them, two port bytes.
  open_passive_listener(PassiveKind::LPSV, 0);
  EXPECT_EQ(server_wrote(), "228 Entering Long Passive Mode (4,4,127,0,0,1,2," + p1p2() + ")\r\n");

  open_passive_listener(PassiveKind::EPSV, 0);
  EXPECT_EQ(server_wrote(), "229 Entering Extended Passive Mode (|||" + std::to_string(bound_port()) + "|)\r\n");
  open_passive_listener(PassiveKind::EPSV, AF_INET);
  EXPECT_EQ(server_wrote(), "229 Entering Extended Passive Mode (|||" + std::to_string(bound_port()) + "|)\r\n");
}

TEST_F(PassiveListener, ListensOnTheControlConnectionsLocalAddress) {
  // 127.0.0.5 is as local as 127.0.0.1; the client reached us there.
  connect_session("127.0.0.1", "127.0.0.5");
  open_passive_listener(PassiveKind::PASV, AF_INET);
  EXPECT_EQ(server_wrote(), "227 Entering Passive Mode (127,0,0,5," + p1p2() + ")\r\n");
}

TEST_F(PassiveListener, Ipv6Replies) {
  connect_session("::1", "::1");
  open_passive_listener(PassiveKind::PASV, AF_INET);
  EXPECT_TRUE(listening());
  // A 227 reply has room for four address bytes only, so even PASV gets the 228 form here: version
  // 6, sixteen address bytes spelling ::1, then a port of two bytes.
  const std::string long_form = "228 Entering Long Passive Mode (6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,";
  EXPECT_EQ(server_wrote(), long_form + p1p2() + ")\r\n");
  open_passive_listener(PassiveKind::LPSV, 0);
  EXPECT_EQ(server_wrote(), long_form + p1p2() + ")\r\n");
  open_passive_listener(PassiveKind::EPSV, AF_INET6);
  EXPECT_EQ(server_wrote(), "229 Entering Extended Passive Mode (|||" + std::to_string(bound_port()) + "|)\r\n");
}

TEST_F(PassiveListener, Ipv4MappedReplies) {
  connect_session("::ffff:127.0.0.1", "::ffff:127.0.0.1");
  open_passive_listener(PassiveKind::PASV, AF_INET);
  EXPECT_TRUE(listening());
  // The socket stays IPv6 while the replies below show the embedded IPv4 address, so the reply
  // form can't be chosen from the socket family alone.
  EXPECT_EQ(bound().family(), AF_INET6);
  EXPECT_EQ(server_wrote(), "227 Entering Passive Mode (127,0,0,1," + p1p2() + ")\r\n");
  open_passive_listener(PassiveKind::LPSV, 0);
  EXPECT_EQ(server_wrote(), "228 Entering Long Passive Mode (4,4,127,0,0,1,2," + p1p2() + ")\r\n");
}

TEST_F(PassiveListener, ANewPassiveCommandReplacesTheListener) {
  connect_session("127.0.0.1", "127.0.0.1");
  open_passive_listener(PassiveKind::PASV, AF_INET);
  // Must be read before the second open, because bound_port() asks whichever socket the session
  // holds at that moment.
  uint16_t first_port = bound_port();
  open_passive_listener(PassiveKind::PASV, AF_INET);
  server_wrote();
  EXPECT_TRUE(listening());
  EXPECT_NE(bound_port(), first_port);
  // The first listener is gone: nobody can connect to its port any more.
  // (The probe leaves from another address so it cannot connect to itself.)
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  auto source = make_address("127.0.0.3", 0);
  ASSERT_EQ(bind(probe, source.get(), source.length), 0);
  auto target = make_address("127.0.0.1", first_port);
  EXPECT_NE(connect(probe, target.get(), target.length), 0);
  close(probe);
}

TEST_F(PassiveListener, FamilyOtherThanTheConnectionsFails) {
  connect_session("127.0.0.1", "127.0.0.1");
  open_passive_listener(PassiveKind::EPSV, AF_INET6);
  std::string reply = server_wrote();
  // rfind with position 0 is a prefix test; the system's reason after the colon is left open, and
  // the next check only pins its ending.
  EXPECT_EQ(reply.rfind("425 Can't open passive connection: ", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 3), ".\r\n");
  EXPECT_EQ(session.passive_socket, -1);

  connect_session("::1", "::1");
  open_passive_listener(PassiveKind::EPSV, AF_INET);
  EXPECT_EQ(server_wrote().rfind("425 Can't open passive connection: ", 0), 0u);
  EXPECT_EQ(session.passive_socket, -1);
}

TEST_F(PassiveListener, AddressThatIsNotOursFails) {
  connect_session("127.0.0.1", "192.0.2.200");  // not an address of this machine
  open_passive_listener(PassiveKind::PASV, AF_INET);
  EXPECT_EQ(server_wrote(), "425 Can't open passive connection: Cannot assign requested address.\r\n");
  EXPECT_EQ(session.passive_socket, -1);
}

}  // namespace
}  // namespace wharfd::testing
