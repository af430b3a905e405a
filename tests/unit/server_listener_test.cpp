// The daemon listener's pure parts: --listen addresses and the session
// table that applies the limits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "server/listen_address.h"
#include "server/session_table.h"

namespace wharfd::server {
namespace {

TEST(ListenAddress, AcceptedForms) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
    int family;
    // The address written out again, with 21 filled in where the text gave no port.
    const char* described;  // with default port 21
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", "", AF_INET, "192.0.2.7:21"},
      {"192.0.2.7:2121", "192.0.2.7", "2121", AF_INET, "192.0.2.7:2121"},
      {"0.0.0.0:021", "0.0.0.0", "21", AF_INET, "0.0.0.0:21"},
      {"[::]", "::", "", AF_INET6, "[::]:21"},
      {"[2001:db8::7]:65535", "2001:db8::7", "65535", AF_INET6, "[2001:db8::7]:65535"},
      {"[::ffff:192.0.2.7]:1", "::ffff:192.0.2.7", "1", AF_INET6, "[::ffff:192.0.2.7]:1"},
  };
  for (const Case& c : cases) {
    std::optional<ListenAddress> address = parse_listen_address(c.text);
    // This must stop the test on failure, because the checks below dereference the optional.
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->host, c.host) << c.text;
    // The port is kept in plain decimal, so "021" becomes "21"; it stays empty when none was
    // given, which leaves the default to the caller.
    EXPECT_EQ(address->port, c.port) << c.text;
    EXPECT_EQ(address->family, c.family) << c.text;
    EXPECT_EQ(listen_address_text(*address, "21"), c.described) << c.text;
  }
}

TEST(ListenAddress, RefusedForms) {
  // Refused are host names, IPv6 without brackets, IPv4 inside them, ports outside 1 to 65535, and
  // anything left over after the address or port.
  for (const char* text : {"", "localhost", "ftp.example.org:21", "2001:db8::7", "::", "[2001:db8::7", "[]",
                           "[192.0.2.7]", "192.0.2.7:", "192.0.2.7:0", "192.0.2.7:65536", "192.0.2.7:21:21",
                           "192.0.2.7:ftp", "[::1]21", "[::1]:-1", "256.0.0.1", "192.0.2.7:123456"})
    EXPECT_FALSE(parse_listen_address(text)) << text;
}

TEST(SessionTable, LimitsCountSessionsInAllAndPerAddress) {
  // The first number limits all sessions together, the second those from one address.
  SessionTable table{3, 2};
  // admit() only answers whether one more session would fit; add() is what records it under its
  // process id.
  EXPECT_EQ(table.admit("192.0.2.1"), Admission::admitted);
  table.add(101, "192.0.2.1");
  table.add(102, "192.0.2.1");
  // Two sessions from this address reach its limit of 2, while the total of 2 is still below 3, so
  // another address gets in.
  EXPECT_EQ(table.admit("192.0.2.1"), Admission::too_many_from_address);
  EXPECT_EQ(table.admit("192.0.2.2"), Admission::admitted);
  table.add(103, "192.0.2.2");
  // Full in all: the total limit speaks first, for every address.
  EXPECT_EQ(table.admit("192.0.2.3"), Admission::too_many_sessions);
  EXPECT_EQ(table.admit("192.0.2.1"), Admission::too_many_sessions);

  table.remove(999);  // not a session of ours
  EXPECT_EQ(table.sessions(), 3);
  table.remove(101);
  EXPECT_EQ(table.sessions_from("192.0.2.1"), 1);
  // With 101 gone, one session from this address and two in all remain, so both limits have room
  // again.
  EXPECT_EQ(table.admit("192.0.2.1"), Admission::admitted);
  table.remove(101);  // reaped twice: counted once
  EXPECT_EQ(table.sessions(), 2);
  table.remove(102);
  table.remove(103);
  EXPECT_EQ(table.sessions(), 0);
  EXPECT_EQ(table.sessions_from("192.0.2.1"), 0);
}

TEST(SessionTable, ZeroMeansNoLimit) {
  SessionTable table{0, 0};
  // The process ids are made up: the table uses them as keys, and no such processes need to exist.
  for (pid_t pid = 1; pid <= 500; pid++) table.add(pid, "192.0.2.1");
  EXPECT_EQ(table.admit("192.0.2.1"), Admission::admitted);
  // Each limit is switched off on its own: with no total limit, the limit of one per address still
  // holds.
  SessionTable per_address_only{0, 1};
  per_address_only.add(1, "192.0.2.1");
  EXPECT_EQ(per_address_only.admit("192.0.2.2"), Admission::admitted);
  EXPECT_EQ(per_address_only.admit("192.0.2.1"), Admission::too_many_from_address);
}

TEST(SessionTable, AddressKeyFoldsMappedIpv4) {
  sockaddr_in four{};
  four.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &four.sin_addr);
  // An IPv4 client reaching an IPv6 socket shows up in this mapped form. It must give the same key
  // as the plain IPv4 address, or one client could be counted under two addresses.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:192.0.2.7", &mapped.sin6_addr);
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::7", &six.sin6_addr);
  // The key is made from the generic sockaddr, so the family set above decides how the rest is
  // read.
  EXPECT_EQ(address_key(reinterpret_cast<sockaddr*>(&four)), "192.0.2.7");
  EXPECT_EQ(address_key(reinterpret_cast<sockaddr*>(&mapped)), "192.0.2.7");
  EXPECT_EQ(address_key(reinterpret_cast<sockaddr*>(&six)), "2001:db8::7");
}

}  // namespace
}  // namespace wharfd::server
