// STAT: the session report line by line in each state, and a file's status
// sent through the lister over the control connection.
#include "filecmd/status.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include "control_fixture.h"
#include "ls_support.h"

namespace wharfd::filecmd {
namespace {

using server::session;
using server::settings;
using server::SocketAddress;

// host must be a numeric address, since inet_pton looks up no names. The port is stored in network
// byte order, and length tells users of the address which sockaddr form it holds.
SocketAddress ipv4(const char* host, uint16_t port) {
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(a.get());
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  inet_pton(AF_INET, host, &v4->sin_addr);
  a.length = sizeof *v4;
  return a;
}

// Also takes the mapped form "::ffff:a.b.c.d". The family is then still AF_INET6, which the data
// connection test relies on.
SocketAddress ipv6(const char* host, uint16_t port) {
  SocketAddress a;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(a.get());
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  inet_pton(AF_INET6, host, &v6->sin6_addr);
  a.length = sizeof *v6;
  return a;
}

// The tests set fields of the global session, ask for the whole report and pick lines by position:
// 4 is the login state, 5 the transfer parameters and 6 the data connection. BeforeLogin compares
// the full report and so pins down that order.
class ServerStatusTest : public testing::ControlFixture {
 protected:
  void SetUp() override {
    // Must come first: it replaces the session with a fresh one, and values set earlier would be
    // lost.
    ControlFixture::SetUp();
    session.host_name = "ftp.example.org";
    session.remote_host = "client.example.org";
    session.peer_addr = ipv4("192.0.2.7", 40000);
  }
  // The report's lines without CR LF; checks the framing on the way.
  std::vector<std::string> report() {
    report_server_status();
    std::string all = server_wrote();
    std::vector<std::string> lines;
    size_t start = 0;
    // start moves past each CR LF, so after the loop it equals the total size only when nothing
    // follows the last one.
    for (size_t end; (end = all.find("\r\n", start)) != std::string::npos; start = end + 2)
      lines.push_back(all.substr(start, end - start));
    EXPECT_EQ(start, all.size()) << "every line ends in CR LF: " << all;
    // The first line feed must belong to the first CR LF. An empty report fails here too: both
    // searches give npos, and npos + 1 wraps to 0.
    EXPECT_EQ(all.find('\n'), all.find("\r\n") + 1);
    return lines;
  }
};

TEST_F(ServerStatusTest, BeforeLogin) {
  EXPECT_EQ(report(), (std::vector<std::string>{
                          "211- ftp.example.org FTP server status:",
                          "     wharfd (Velmora) 2.1",
                          "     Connected to client.example.org (192.0.2.7)",
                          "     Session timeout is 900 seconds",
                          "     Waiting for user name",
                          "     TYPE: ASCII, FORM: Nonprint; STRUcture: File; transfer MODE: Stream",
                          "     No data connection",
                          "211 End of status",
                      }));
}

TEST_F(ServerStatusTest, VersionHiddenAndNumericPeerShownOnce) {
  settings.hide_version = true;
  session.remote_host = "192.0.2.7";
  auto lines = report();
  ASSERT_GE(lines.size(), 2u);
  // With the version line gone, the peer line moves up from index 2 to 1. The host name equals the
  // numeric address, so the part in parentheses is left out.
  EXPECT_EQ(lines[1], "     Connected to 192.0.2.7");
}

TEST_F(ServerStatusTest, LoginLine) {
  session.awaiting_password = true;
  EXPECT_EQ(report()[4], "     Waiting for password");
  // awaiting_password is still true here, so this also shows that a completed login takes
  // precedence over it.
  session.credentials.logged_in = true;
  session.credentials.name = "carol";
  EXPECT_EQ(report()[4], "     Logged in as carol");
  // A guest is reported without the name, whatever credentials.name holds.
  session.credentials.guest = true;
  session.credentials.name = "ftp";
  EXPECT_EQ(report()[4], "     Logged in anonymously");
}

TEST_F(ServerStatusTest, ParameterLineByType) {
  struct Case {
    int type;
    const char* line;
  } cases[] = {
      {server::transfer_type_image, "     TYPE: Image; STRUcture: File; transfer MODE: Stream"},
      {server::transfer_type_local, "     TYPE: Local 8; STRUcture: File; transfer MODE: Stream"},
      {server::transfer_type_ascii, "     TYPE: ASCII, FORM: Nonprint; STRUcture: File; transfer MODE: Stream"},
  };
  for (const Case& c : cases) {
    session.transfer_type = c.type;
    EXPECT_EQ(report()[5], c.line);
  }
}

TEST_F(ServerStatusTest, DataConnectionLine) {
  // The number only marks the socket as present; the test opens no such descriptor. The port
  // 0x1234 is printed as its high and low byte, 18 and 52.
  session.passive_socket = 7;
  session.passive_addr = ipv4("198.51.100.1", 0x1234);
  EXPECT_EQ(report()[6], "     in Passive mode (198,51,100,1,18,52)");
  // A mapped address is printed in the IPv4 form with commas. The native IPv6 address below keeps
  // its colons, but its port is still split into two bytes.
  session.passive_addr = ipv6("::ffff:198.51.100.1", 0x1234);
  EXPECT_EQ(report()[6], "     in Passive mode (198,51,100,1,18,52)");
  session.passive_addr = ipv6("2001:db8::5", 0x1234);
  EXPECT_EQ(report()[6], "     in Passive mode (2001:db8::5,18,52)");
  session.passive_socket = -1;
  session.use_default_port = false;
  // Port 1025 is 4 * 256 + 1, hence "4,1". The passive socket was cleared first so that the PORT
  // form can show.
  session.data_dest = ipv4("192.0.2.7", 1025);
  EXPECT_EQ(report()[6], "     PORT (192,0,2,7,4,1)");
  // The PORT settings are still in place, so an open data connection is shown in preference to
  // them.
  session.data_socket = 9;
  EXPECT_EQ(report()[6], "     Data connection open");
  // 9 is not a descriptor this test owns, so it must not stay behind in the global session.
  session.data_socket = -1;
}

// Runs the lister on names relative to a scratch tree. As in the command tests, the old directory
// is kept as a descriptor and restored before the tree is destroyed.
class FileStatusTest : public testing::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    saved_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(chdir(tree_.root().c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(fchdir(saved_), 0);
    close(saved_);
    ControlFixture::TearDown();
  }
  ls::testing::ScratchTree tree_;
  ls::testing::UtcZone utc_;
  int saved_ = -1;
};

TEST_F(FileStatusTest, ListingBetweenTheStatusLines) {
  tree_.file("notes", 1234);
  report_file_status("notes");
  std::string all = server_wrote();
  // The closing line spells "Status" with a capital, unlike the session report's "End of status".
  EXPECT_EQ(all,
            "211- status of notes:\r\n"
            "-rw-r--r--  1 root  root  1234 Jan  2  2020 notes\r\n"
            "211 End of Status\r\n");
}

TEST_F(FileStatusTest, EveryLineFeedIsSentAsCrLfAndErrorsArePassedOn) {
  tree_.directory("d");
  // Enough entries to need many reads. The reply is written in full before the test reads any of
  // it, so it must fit in the socket's buffer; a much larger count could block the write.
  for (int i = 0; i < 3000; i++) tree_.file("d/entry" + std::to_string(i));
  // No file is called "d missing", so the lister treats it as two operands, one that lists and one
  // that fails.
  report_file_status("d missing");
  std::string all = server_wrote();
  const std::string first = "211- status of d missing:\r\n";
  const std::string last = "211 End of Status\r\n";
  // Keeps the subtraction in the tail check from wrapping below zero on a short reply.
  ASSERT_GT(all.size(), first.size() + last.size());
  EXPECT_EQ(all.substr(0, first.size()), first);
  EXPECT_EQ(all.substr(all.size() - last.size()), last);
  size_t line_feeds = 0;
  for (size_t i = 0; i < all.size(); i++)
    if (all[i] == '\n') {
      line_feeds++;
      ASSERT_EQ(all[i - 1], '\r') << "at " << i;
    }
  // the two status lines, the missing file, "d:", "total" and the entries
  EXPECT_GE(line_feeds, 3000u + 5u);
  // The leading CR LF shows that the error starts on a line of its own and is not mixed into
  // another.
  EXPECT_NE(all.find("\r\nmissing: No such file or directory\r\n"), std::string::npos);
  EXPECT_NE(all.find("entry2999\r\n"), std::string::npos);
  // A doubled CR would mean the line ending was converted twice.
  EXPECT_EQ(all.find("\r\r"), std::string::npos);
}

}  // namespace
}  // namespace wharfd::filecmd
