// ABOR and STAT in the normal stream, as a TLS control connection (the
// relay's socket pair) carries them: a complete line that arrives during a
// transfer is urgent, a partial one waits for its end without stalling the
// copy, pipelined commands come back whole afterwards, and nothing changes
// while the feature is off.
#include <poll.h>
#include <thread>

#include "command/line_reader.h"
#include "control_fixture.h"
#include "server/io.h"
#include "server/signals.h"
#include "transfer/urgent.h"

namespace wharfd::transfer {
namespace {

using server::session;

class InBandUrgentTest : public testing::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    server::set_control_lines_urgent(true);
    ASSERT_EQ(pipe(data_), 0);  // the data side of the copy: never ready unless written
  }
  void TearDown() override {
    server::set_control_lines_urgent(false);
    close(data_[0]);
    close(data_[1]);
    ControlFixture::TearDown();
  }
  // One wait of a copy loop on its data descriptor; true when it aborted.
  bool copy_loop_waits() {
    try {
      server::wait_for_descriptor(data_[0], POLLIN);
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
  int data_[2];
};

TEST_F(InBandUrgentTest, StatAnswersAndAborEndsTheWait) {
  TransferWindow window;
  session.bytes_transferred = 1234;
  session.expected_size = 99999;
  client_sends("STAT\r\n");
  EXPECT_FALSE(copy_loop_waits());
  EXPECT_EQ(server_wrote(), "213 Status: 1234 of 99999 bytes transferred\r\n");
  client_sends("ABOR\r\n");
  EXPECT_TRUE(copy_loop_waits());
  EXPECT_EQ(server_wrote(), "426 Transfer aborted. Data connection closed.\r\n226 Abort successful\r\n");
}

TEST_F(InBandUrgentTest, APartialLineWaitsForItsEnd) {
  TransferWindow window;
  session.expected_size = -1;
  client_sends("ST");
  std::thread rest([this] {
    usleep(100000);
    client_sends("AT\r\n");
  });
  // A copy loop waits again after a wake-up that brought no whole line; it
  // neither reads the half line as a command nor spins while it waits.
  std::string replies;
  int waits = 0;
  while (replies.empty() && waits < 10) {
    EXPECT_FALSE(copy_loop_waits());
    waits++;
    replies = server_wrote();
  }
  rest.join();
  EXPECT_EQ(replies, "213 Status: 0 bytes transferred\r\n");
  EXPECT_LE(waits, 3);
}

TEST_F(InBandUrgentTest, PipelinedCommandsComeBackWholeAfterTheTransfer) {
  {
    TransferWindow window;
    client_sends("RETR abcdefgh\r\nNOOP\r\n");
    // Each wait takes what is complete and returns; none blocks for an
    // urgent command that will never come.
    for (int i = 0; i < 4; i++) {
      ASSERT_EQ(write(data_[1], "x", 1), 1);  // the data side is ready too
      EXPECT_FALSE(copy_loop_waits());
      char c;
      ASSERT_EQ(read(data_[0], &c, 1), 1);
    }
    EXPECT_EQ(server_wrote(), "");
  }
  EXPECT_EQ(next_command_line(), "RETR abcdefgh\r\n");
  EXPECT_EQ(next_command_line(), "NOOP\r\n");
}

TEST_F(InBandUrgentTest, BetweenStepsThatDoNotWait) {
  TransferWindow window;
  session.expected_size = -1;
  session.bytes_transferred = 7;
  client_sends("STAT\r\n");
  usleep(20000);
  server::check_control_in_transfer();
  server::run_pending_signal_work();
  EXPECT_EQ(server_wrote(), "213 Status: 7 bytes transferred\r\n");
}

TEST_F(InBandUrgentTest, OffOrOutsideATransferLinesAreCommands) {
  for (bool in_transfer : {false, true}) {
    server::set_control_lines_urgent(!in_transfer);  // on outside a transfer, off inside one
    std::optional<TransferWindow> window;
    if (in_transfer) window.emplace();
    client_sends("ABOR\r\n");
    ASSERT_EQ(write(data_[1], "x", 1), 1);
    EXPECT_FALSE(copy_loop_waits());
    server::check_control_in_transfer();
    server::run_pending_signal_work();
    char c;
    ASSERT_EQ(read(data_[0], &c, 1), 1);
    window.reset();
    EXPECT_EQ(server_wrote(), "");
    EXPECT_EQ(next_command_line(), "ABOR\r\n");
  }
}

}  // namespace
}  // namespace wharfd::transfer
