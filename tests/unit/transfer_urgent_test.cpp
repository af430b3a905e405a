// The urgent-command handler over a socketpair control connection: what it
// reads, how it answers, and what it leaves for the command interpreter.
#include "transfer/urgent.h"

#include <cstring>

#include "command/line_reader.h"
#include "control_fixture.h"
#include "server/replies.h"

namespace wharfd::transfer {
namespace {

using server::session;

class UrgentTest : public testing::ControlFixture {
 protected:
  // Runs the handler as the signal work does; true when it aborted.
  bool handle() {
    try {
      handle_urgent_data();
    } catch (const TransferAborted&) {
      return true;
    }
    return false;
  }
  std::string next_command_line() {
    char buffer[512];
    char* line = command::read_control_line(buffer, 511);
    return line ? line : "<none>";
  }
};

TEST_F(UrgentTest, AbortInAnyCaseRepliesTwiceAndThrows) {
  // The literals are split before ABOR because a hex escape takes every hex digit that follows:
  // "\xf2AB" would be read as one oversized escape. STAT needs no split, as S is not a hex digit.
  for (const char* sent : {"\xff\xf4\xff\xf2" "ABOR\r\n", "\xff\xf4\xff\xf2" "abor\r\n", "AbOr\r\n"}) {
    TransferWindow window;
    client_sends(sent);
    EXPECT_TRUE(handle()) << sent;
    EXPECT_EQ(server_wrote(), "426 Transfer aborted. Data connection closed.\r\n226 Abort successful\r\n");
    // An abort is used up at once, so no line stays kept for the command interpreter.
    EXPECT_EQ(session.urgent_line[0], '\0');
  }
}

TEST_F(UrgentTest, StatReportsTheCountAndTheExpectedSize) {
  TransferWindow window;
  // This is 2^32 + 100, so a count cut to 32 bits would be reported as 100.
  session.bytes_transferred = 4294967396;  // beyond 32 bits
  session.expected_size = 5368709120;
  client_sends("\xff\xf4\xff\xf2STAT\r\n");
  EXPECT_FALSE(handle());
  EXPECT_EQ(server_wrote(), "213 Status: 4294967396 of 5368709120 bytes transferred\r\n");
  // With a size of -1 the reply leaves out the "of N" part.
  session.expected_size = -1;
  client_sends("stat\r\n");
  EXPECT_FALSE(handle());
  EXPECT_EQ(server_wrote(), "213 Status: 4294967396 bytes transferred\r\n");
}

TEST_F(UrgentTest, InertOutsideATransfer) {
  client_sends("ABOR\r\n");
  EXPECT_FALSE(handle());
  EXPECT_EQ(server_wrote(), "");
  EXPECT_EQ(next_command_line(), "ABOR\r\n");
}

TEST_F(UrgentTest, OtherLinesAreKeptForAfterTheTransfer) {
  // Not exactly ABOR or STAT with CR LF: kept, not acted upon.
  for (const char* sent : {"NOOP\r\n", "ABOR\n", "ABOR \r\n"}) {
    {
      // The window closes before the line is read back, so the read happens as it would after a
      // transfer.
      TransferWindow window;
      client_sends(sent);
      EXPECT_FALSE(handle()) << sent;
      EXPECT_EQ(server_wrote(), "");
    }
    EXPECT_EQ(next_command_line(), sent);
  }
}

TEST_F(UrgentTest, LaterUrgentLinesNeitherCorruptNorLoseAKeptLine) {
  {
    TransferWindow window;
    client_sends("NOOP\r\n");
    EXPECT_FALSE(handle());
    // STAT is answered at once although NOOP is still kept, and must not overwrite it.
    client_sends("STAT\r\n");
    EXPECT_FALSE(handle());
    EXPECT_EQ(server_wrote(), "213 Status: 0 bytes transferred\r\n");
    client_sends("PWD\r\n");
    EXPECT_FALSE(handle());
    client_sends("SYST\r\nHELP\r\n");  // HELP is ordinary input after the urgent SYST
    EXPECT_FALSE(handle());
    EXPECT_EQ(server_wrote(), "");
  }
  EXPECT_EQ(session.transfer_in_progress, 0);
  // The kept lines come back in order of arrival, ahead of the input that was never urgent.
  EXPECT_EQ(next_command_line(), "NOOP\r\n");
  EXPECT_EQ(next_command_line(), "PWD\r\n");
  EXPECT_EQ(next_command_line(), "SYST\r\n");
  EXPECT_EQ(next_command_line(), "HELP\r\n");
}

TEST_F(UrgentTest, AbortAfterAKeptLongCommandReadsPastItsRest) {
  bool aborted;
  {
    TransferWindow window;
    client_sends("RETR long\xff\xff" "name\r\n");  // 7 characters are kept
    EXPECT_FALSE(handle());
    client_sends("\xff\xf4\xff\xf2" "ABOR\r\n");
    aborted = handle();
  }
  EXPECT_TRUE(aborted);
  EXPECT_EQ(server_wrote(), "426 Transfer aborted. Data connection closed.\r\n226 Abort successful\r\n");
  // The doubled \xff sent above comes back as a single byte.
  EXPECT_EQ(next_command_line(), "RETR long\xff" "name\r\n");
}

TEST_F(UrgentTest, EndOfControlConnectionSaysGoodbye) {
  // The handler is expected to end the process, so it runs in a child process; the parent then
  // reads the reply from the socket pair they share.
  EXPECT_EXIT(
      {
        TransferWindow window;
        client_ends();
        handle();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(server_wrote(), "221 You could at least say goodbye.\r\n");
}

}  // namespace
}  // namespace wharfd::transfer
