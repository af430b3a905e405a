// PORT, LPRT and EPRT: the address conversions, the anti-bounce check and
// the state each command leaves behind.
#include <gtest/gtest.h>
#include <vector>

#include "ports_test_support.h"
#include "transfer/data_ports.h"

namespace wharfd::testing {
namespace {

using server::session;
using transfer::eprt_command;
using transfer::lprt_command;
using transfer::parse_host_port;
using transfer::parse_long_host_port;
using transfer::port_command;

// Sends PORT, LPRT and EPRT through their conversion and check, and compares the reply and the
// session state left behind. For PORT and LPRT the conversion runs first and its result is handed
// to the command; EPRT does both in one call. connect_session has to come first in most tests,
// because a destination is accepted only if it names the control connection's peer. The outcome is
// read from the shared session: the destination, the default-port flag and the passive socket.
class PortCommands : public PortsFixture {
 protected:
  // The grammar's sequence for PORT with six numbers.
  std::string port(std::vector<int64_t> n, bool logged_in = true) {
    // The conversion stores the destination before the command has checked it, and may write a
    // reply of its own. Its result tells port_command whether there is still something to check
    // and answer.
    bool converted = parse_host_port(n[0], n[1], n[2], n[3], n[4], n[5]);
    port_command(logged_in, converted);
    return server_wrote();
  }
  std::string lprt(std::vector<int64_t> n, bool logged_in = true) {
    // The count is passed along with the numbers, so lists that are too short or too long can be
    // tried.
    bool converted = parse_long_host_port(n.data(), n.size());
    lprt_command(logged_in, converted);
    return server_wrote();
  }
  std::string eprt(char d, int family, const std::string& address, int64_t port_number, bool logged_in = true) {
    // The helper uses one delimiter in all four places; the test for delimiters that disagree
    // calls eprt_command directly.
    eprt_command(logged_in, d, family, d, address, d, port_number, d);
    return server_wrote();
  }
  // A real descriptor standing in for an open passive listener.
  int fake_listener() {
    // The socket is neither bound nor listening. That is enough here, as the tests only look at
    // whether it gets closed.
    session.passive_socket = socket(AF_INET, SOCK_STREAM, 0);
    return session.passive_socket;
  }
};

const char port_ok[] = "200 PORT command successful.\r\n";
const char port_refused[] = "500 Illegal PORT Command\r\n";

TEST_F(PortCommands, PortAcceptsOnlyThePeerHostAbove1024) {
  connect_session("192.0.2.7", "198.51.100.1");
  // The port is the fifth number times 256 plus the sixth, each cut to its low 8 bits. So 4,1 is
  // 1025, the lowest port accepted, and 260,1 gives the same because 260 - 256 is 4. Address
  // numbers wrap in the same way: 448 - 256 is 192.
  struct Case {
    std::vector<int64_t> numbers;
    const char* reply;
    uint16_t port;
  } cases[] = {
      {{192, 0, 2, 7, 4, 1}, port_ok, 1025},
      {{192, 0, 2, 7, 4, 0}, port_refused, 0},      // 1024 is privileged
      {{192, 0, 2, 7, 0, 21}, port_refused, 0},
      {{192, 0, 2, 8, 4, 1}, port_refused, 0},      // another host: bounce
      {{10, 0, 0, 1, 4, 1}, port_refused, 0},
      {{448, 0, 2, 7, 4, 1}, port_ok, 1025},         // 448 wraps to 192
      {{192, 0, 2, 7, 260, 1}, port_ok, 1025},       // 260 wraps to 4
      {{192, 0, 2, 7, 4, 257}, port_ok, 1025},       // 257 wraps to 1
      {{192, 0, 2, 7, 255, 255}, port_ok, 65535},
      // What the lexer leaves of 300 digits: the largest 64-bit number, low byte 255.
      {{INT64_MAX, 0, 2, 7, 4, 1}, port_refused, 0},
      {{192 + (int64_t{1} << 40), 0, 2, 7, INT64_MAX, INT64_MAX}, port_ok, 65535},
      {{-64, 0, 2, 7, 4, 1}, port_ok, 1025},         // only the low 8 bits count
  };
  for (const Case& c : cases) {
    // Set before each row so that false afterwards shows the accepted command cleared it.
    session.use_default_port = true;
    EXPECT_EQ(port(c.numbers), c.reply) << c.numbers[0] << "," << c.numbers[4] << "," << c.numbers[5];
    // This compares pointers, not text. It works because the rows point at the port_ok and
    // port_refused arrays themselves; a string literal written into a row would not match.
    if (c.reply == port_ok) {
      EXPECT_FALSE(session.use_default_port);
      EXPECT_EQ(describe(session.data_dest), "192.0.2.7 " + std::to_string(c.port) + " len 16");
    } else {
      EXPECT_TRUE(session.use_default_port);
      // A refused PORT also wipes the address its conversion had stored.
      EXPECT_TRUE(all_zero(session.data_dest)) << describe(session.data_dest);
    }
  }
}

TEST_F(PortCommands, PortOnIpv6ControlConnections) {
  // On an IPv6 socket with a mapped IPv4 peer, the address from PORT is stored in mapped form too,
  // so its length is 28, the size of an IPv6 socket address, and not 16.
  connect_session("::ffff:192.0.2.7", "::ffff:198.51.100.1");
  EXPECT_EQ(port({192, 0, 2, 7, 4, 1}), port_ok);
  EXPECT_EQ(describe(session.data_dest), "::ffff:192.0.2.7 1025 len 28");
  EXPECT_EQ(port({192, 0, 2, 8, 4, 1}), port_refused);

  // A native IPv6 client has no IPv4 address PORT could name.
  connect_session("2001:db8::7", "2001:db8::1");
  EXPECT_EQ(port({192, 0, 2, 7, 4, 1}), port_refused);
  EXPECT_EQ(port({0, 0, 0, 0, 4, 1}), port_refused);
  EXPECT_TRUE(session.use_default_port);
}

// A control connection of another family leaves the resolver nothing to
// convert to: the conversion's own reply is the command's only reply.
TEST_F(PortCommands, ConversionFailureIsTheOneReply) {
  // The peer address is filled in by hand, as a Unix-domain address has no host that
  // connect_session could be given.
  server::session.peer_addr = server::SocketAddress{};
  server::session.peer_addr.storage.ss_family = AF_UNIX;
  server::session.peer_addr.length = sizeof(sa_family_t);
  // Starts as false so that the true checked below must come from the failed conversion.
  session.use_default_port = false;
  EXPECT_EQ(port({192, 0, 2, 7, 4, 1}), "550 Address failure: 192.0.2.7,1025\r\n");
  EXPECT_TRUE(session.use_default_port);
  EXPECT_TRUE(all_zero(session.data_dest));
  EXPECT_EQ(lprt({4, 4, 192, 0, 2, 7, 2, 4, 1}), "550 LPRT address failure: 192.0.2.7,1025\r\n");
}

TEST_F(PortCommands, AcceptedPortClosesThePassiveListenerRefusedKeepsIt) {
  connect_session("192.0.2.7", "198.51.100.1");
  int listener = fake_listener();
  EXPECT_EQ(port({192, 0, 2, 8, 4, 1}), port_refused);
  // A refused PORT must leave the client's earlier PASV usable, so the listener is still in place.
  EXPECT_EQ(session.passive_socket, listener);
  EXPECT_EQ(port({192, 0, 2, 7, 4, 1}), port_ok);
  EXPECT_EQ(session.passive_socket, -1);
  // Checks the descriptor itself as well: setting the field to -1 without closing it would leak
  // the socket.
  EXPECT_FALSE(is_open(listener));
}

TEST_F(PortCommands, WithoutLoginNothingIsAnsweredAndNothingTakesEffect) {
  connect_session("192.0.2.7", "198.51.100.1");
  int listener = fake_listener();
  EXPECT_EQ(port({192, 0, 2, 7, 4, 1}, false), "");
  EXPECT_EQ(lprt({4, 4, 192, 0, 2, 256, 2, 4, 1}, false), "");  // not even the conversion's complaint
  // The first conversion was valid, yet without a login its destination must not be in effect.
  EXPECT_TRUE(session.use_default_port);
  EXPECT_EQ(session.passive_socket, listener);
}

// A conversion whose command never reaches its check (a syntax error later
// on the line) must not leave a usable destination behind.
TEST_F(PortCommands, UncheckedDestinationIsNeverInEffect) {
  connect_session("192.0.2.7", "198.51.100.1");
  EXPECT_EQ(port({192, 0, 2, 7, 4, 1}), port_ok);
  EXPECT_TRUE(parse_host_port(10, 0, 0, 1, 0, 25));  // the line is then abandoned
  EXPECT_TRUE(session.use_default_port);
  int64_t n[] = {4, 4, 10, 0, 0, 1, 2, 0, 25};
  // Cleared by hand to show that the LPRT conversion itself goes back to the default port, before
  // any check has run.
  session.use_default_port = false;
  EXPECT_TRUE(parse_long_host_port(n, 9));
  EXPECT_TRUE(session.use_default_port);
  // EPRT leaves default-port mode whatever its outcome; the unchecked
  // address must not come back into effect with it.
  EXPECT_EQ(eprt('|', -1, "192.0.2.7", 1025), "522 Network protocol not supported, use (1,2)\r\n");
  EXPECT_FALSE(session.use_default_port);
  EXPECT_TRUE(all_zero(session.data_dest)) << describe(session.data_dest);
  EXPECT_TRUE(parse_host_port(10, 0, 0, 1, 0, 25));
  // The same must hold when EPRT comes without a login.
  eprt_command(false, '|', AF_INET, '|', "192.0.2.7", '|', 1025, '|');
  EXPECT_TRUE(all_zero(session.data_dest)) << describe(session.data_dest);
}

TEST_F(PortCommands, LprtForms) {
  connect_session("192.0.2.7", "198.51.100.1");
  const std::string ok = "200 LPRT command successful.\r\n";
  const std::string refused = "500 Illegal LPRT Command\r\n";
  const std::string invalid = "500 Invalid address.\r\n";
  // A row reads: family, address length, address bytes, port length, port bytes. The IPv4 form
  // thus has 2 + 4 + 1 + 2 = 9 numbers and the IPv6 form 21. Unlike PORT, a number above 255 is
  // refused and not wrapped. The last row is well formed, but an IPv6 address cannot be converted
  // for an IPv4 connection, so the reply is the address failure.
  struct Case {
    std::vector<int64_t> numbers;
    std::string reply;
  } cases[] = {
      {{4, 4, 192, 0, 2, 7, 2, 4, 1}, ok},
      {{4, 4, 192, 0, 2, 7, 2, 4, 0}, refused},
      {{4, 4, 192, 0, 2, 9, 2, 4, 1}, refused},
      {{4, 4, 192, 0, 2, 256, 2, 4, 1}, invalid},
      {{4, 4, 192, 0, 2, 7, 2, 256, 1}, invalid},
      {{4, 4, 192, 0, 2, 7, 2, 4, -1}, invalid},      // unsigned compare
      {{6, 4, 192, 0, 2, 7, 2, 4, 1}, invalid},
      {{4, 16, 192, 0, 2, 7, 2, 4, 1}, invalid},
      {{4, 4, 192, 0, 2, 7, 3, 4, 1}, invalid},
      {{4, 4, 192, 0, 2, 7, 2, 4}, invalid},           // 8 numbers
      {{4, 4, 192, 0, 2, 7, 2, 4, 1, 9}, invalid},     // 10 numbers
      {{6, 16, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 2, 4, 1},
       "550 LPRT address failure: 2001:0db8:0000:0000:0000:0000:0000:0007,1025\r\n"},
  };
  for (const Case& c : cases) {
    // Starts as false, so the check after the command shows that a failed LPRT goes back to the
    // default port.
    session.use_default_port = false;
    EXPECT_EQ(lprt(c.numbers), c.reply) << c.numbers.size() << " numbers, #5 " << c.numbers[5];
    EXPECT_EQ(session.use_default_port, c.reply != ok);
    // Here the replies are std::string, so this compares text and not pointers.
    if (c.reply != ok) {
      EXPECT_TRUE(all_zero(session.data_dest));
    }
  }
}

TEST_F(PortCommands, LprtIpv6FormOnIpv6Connection) {
  connect_session("2001:db8::7", "2001:db8::1");
  std::vector<int64_t> mine = {6, 16, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 2, 4, 1};
  EXPECT_EQ(lprt(mine), "200 LPRT command successful.\r\n");
  EXPECT_EQ(describe(session.data_dest), "2001:db8::7 1025 len 28");
  std::vector<int64_t> other = mine;
  // Index 17 is the last address byte, after two leading numbers and fifteen other bytes; the
  // address becomes 2001:db8::8, which is not the peer.
  other[17] = 8;
  EXPECT_EQ(lprt(other), "500 Illegal LPRT Command\r\n");
  // The IPv4 form goes through the mapped address.
  connect_session("::ffff:192.0.2.7", "::ffff:198.51.100.1");
  EXPECT_EQ(lprt({4, 4, 192, 0, 2, 7, 2, 4, 1}), "200 LPRT command successful.\r\n");
  EXPECT_EQ(describe(session.data_dest), "::ffff:192.0.2.7 1025 len 28");
}

const char eprt_ok[] = "200 EPRT command successful.\r\n";
const char eprt_refused[] = "500 Illegal EPRT Command\r\n";

TEST_F(PortCommands, EprtOnIpv4Connection) {
  connect_session("192.0.2.7", "198.51.100.1");
  // A null in stored means the earlier destination must survive. The port is cut to 16 bits, so
  // 65536 + 1025 is taken as 1025. A mapped address under AF_INET6 that names the peer is stored
  // as plain IPv4, with length 16, to suit the connection. A family of -1 stands for one that is
  // not supported.
  struct Case {
    char delimiter;
    int family;
    std::string address;
    int64_t port;
    const char* reply;
    const char* stored;
  } cases[] = {
      {'|', AF_INET, "192.0.2.7", 1025, eprt_ok, "192.0.2.7 1025 len 16"},
      {'!', AF_INET, "192.0.2.7", 2000, eprt_ok, "192.0.2.7 2000 len 16"},
      {'|', AF_INET6, "::ffff:192.0.2.7", 1026, eprt_ok, "192.0.2.7 1026 len 16"},
      {'|', AF_INET, "192.0.2.7", 65536 + 1025, eprt_ok, "192.0.2.7 1025 len 16"},
      {'|', AF_INET, "192.0.2.7", 1024, eprt_refused, nullptr},
      {'|', AF_INET, "192.0.2.8", 1025, eprt_refused, nullptr},
      {'|', AF_INET6, "::ffff:192.0.2.8", 1025, eprt_refused, nullptr},
      {'|', AF_INET6, "2001:db8::7", 1025, eprt_refused, nullptr},
      // The resolver reads the mapped notation as the IPv4 address itself.
      {'|', AF_INET, "::ffff:192.0.2.7", 1027, eprt_ok, "192.0.2.7 1027 len 16"},
      {'|', AF_INET, "::ffff:192.0.2.8", 1025, eprt_refused, nullptr},
      {'|', AF_INET6, "192.0.2.7", 1025, eprt_refused, nullptr},
      {'|', AF_INET, "", 1025, eprt_refused, nullptr},
      {'|', AF_INET, std::string(200, '1'), 1025, eprt_refused, nullptr},
      {'|', AF_INET, "192.0.2.7.", 1025, eprt_refused, nullptr},
      {'|', AF_INET, "localhost", 1025, eprt_refused, nullptr},          // numeric hosts only
      {' ', AF_INET, "192.0.2.7", 1025, eprt_refused, nullptr},
      {'\x7f', AF_INET, "192.0.2.7", 1025, eprt_refused, nullptr},
      {'|', -1, "192.0.2.7", 1025, "522 Network protocol not supported, use (1,2)\r\n", nullptr},
  };
  for (const Case& c : cases) {
    // Port 5000 appears in none of the rows, so a destination that was kept can be told from one
    // that was newly stored.
    session.data_dest = make_address("192.0.2.7", 5000);
    session.use_default_port = true;
    EXPECT_EQ(eprt(c.delimiter, c.family, c.address, c.port), c.reply) << c.address << " " << c.port;
    // Every EPRT leaves default-port mode; a refused one keeps the old destination.
    EXPECT_FALSE(session.use_default_port);
    EXPECT_EQ(describe(session.data_dest), c.stored ? c.stored : "192.0.2.7 5000 len 16") << c.address;
  }
}

TEST_F(PortCommands, EprtDelimitersMustAgree) {
  connect_session("192.0.2.7", "198.51.100.1");
  // First the last delimiter differs, then the second one; either is enough for a refusal.
  eprt_command(true, '|', AF_INET, '|', "192.0.2.7", '|', 1025, '!');
  EXPECT_EQ(server_wrote(), eprt_refused);
  eprt_command(true, '|', AF_INET, '!', "192.0.2.7", '|', 1025, '|');
  EXPECT_EQ(server_wrote(), eprt_refused);
}

TEST_F(PortCommands, EprtOnIpv6Connections) {
  connect_session("::ffff:192.0.2.7", "::ffff:198.51.100.1");
  EXPECT_EQ(eprt('|', AF_INET, "192.0.2.7", 1025), eprt_ok);
  // The IPv4 form is stored as a mapped address, since the data socket has to match the IPv6
  // control connection.
  EXPECT_EQ(describe(session.data_dest), "::ffff:192.0.2.7 1025 len 28");
  EXPECT_EQ(eprt('|', AF_INET6, "::ffff:192.0.2.7", 3000), eprt_ok);
  EXPECT_EQ(describe(session.data_dest), "::ffff:192.0.2.7 3000 len 28");
  EXPECT_EQ(eprt('|', AF_INET, "192.0.2.8", 1025), eprt_refused);

  connect_session("2001:db8::7", "2001:db8::1");
  EXPECT_EQ(eprt('|', AF_INET6, "2001:db8::7", 1025), eprt_ok);
  EXPECT_EQ(describe(session.data_dest), "2001:db8::7 1025 len 28");
  EXPECT_EQ(eprt('|', AF_INET6, "2001:db8::8", 1025), eprt_refused);
  // A native IPv6 peer has no IPv4 address, so the IPv4 form cannot name it.
  EXPECT_EQ(eprt('|', AF_INET, "192.0.2.7", 1025), eprt_refused);
  EXPECT_EQ(eprt('|', AF_INET6, "2001:db8::7", 1024), eprt_refused);
}

TEST_F(PortCommands, EveryEprtClosesThePassiveListener) {
  connect_session("192.0.2.7", "198.51.100.1");
  // The listener goes even without a login, where no reply is written. Each round needs a new one
  // because the previous round closed it.
  for (bool logged_in : {false, true}) {
    int listener = fake_listener();
    const char* expected = logged_in ? "522 Network protocol not supported, use (1,2)\r\n" : "";
    EXPECT_EQ(eprt('|', -1, "192.0.2.7", 1025, logged_in), expected);
    EXPECT_EQ(session.passive_socket, -1);
    EXPECT_FALSE(is_open(listener));
  }
}

TEST_F(PortCommands, FailedEprtKeepsAnEarlierPort) {
  connect_session("192.0.2.7", "198.51.100.1");
  // 8 * 256 + 0 is port 2048, which must still be the destination after the refused EPRT.
  EXPECT_EQ(port({192, 0, 2, 7, 8, 0}), port_ok);
  EXPECT_EQ(eprt('|', AF_INET, "192.0.2.8", 1025), eprt_refused);
  EXPECT_FALSE(session.use_default_port);
  EXPECT_EQ(describe(session.data_dest), "192.0.2.7 2048 len 16");
}

}  // namespace
}  // namespace wharfd::testing
