// The control line reader over a socketpair: Telnet handling, limits, end of
// stream, the kept urgent line.
#include "command/line_reader.h"

#include <cstring>

#include "control_fixture.h"

namespace wharfd::command {
namespace {

// The tests send raw bytes, call the reader and compare both the line it returns and what it wrote
// back to the client meanwhile.
class LineReaderTest : public testing::ControlFixture {
 protected:
  // Reads one line; "<none>" when the reader returned none.
  std::string read_line(size_t limit = 511) {
    // Room for 511 bytes and the terminating zero, so limit must not exceed 511.
    char buffer[512];
    char* line = read_control_line(buffer, limit);
    return line ? std::string(line) : "<none>";
  }
};

TEST_F(LineReaderTest, KeepsCarriageReturnsAndStopsAtLineFeed) {
  // Three lines arrive in one write; each call takes one and leaves the rest for the next.
  client_sends("NOOP\r\n\r\nA\rB\n");
  EXPECT_EQ(read_line(), "NOOP\r\n");
  EXPECT_EQ(read_line(), "\r\n");
  EXPECT_EQ(read_line(), "A\rB\n");
}

TEST_F(LineReaderTest, AnswersNegotiationAtOnceAndDropsOtherCommands) {
  // The reply repeats the option byte of the request. The last literal is split because "\xffB"
  // would be read as a single hex escape.
  struct Case {
    std::string sent;
    std::string line;
    std::string answer;
  } cases[] = {
      {"NO\xff\xfd\x01OP\r\n", "NOOP\r\n", "\xff\xfc\x01"},   // DO 1 -> WONT 1
      {"NO\xff\xfe\x05OP\r\n", "NOOP\r\n", "\xff\xfc\x05"},   // DONT -> WONT
      {"NO\xff\xfb\x03OP\r\n", "NOOP\r\n", "\xff\xfe\x03"},   // WILL 3 -> DONT 3
      {"NO\xff\xfc\x03OP\r\n", "NOOP\r\n", "\xff\xfe\x03"},   // WONT -> DONT
      {"\xff\xf4\xff\xf2NOOP\r\n", "NOOP\r\n", ""},           // IP, DM vanish
      {"A\xff\xff" "B\n", "A\xff" "B\n", ""},                  // IAC IAC is data
  };
  for (const Case& c : cases) {
    client_sends(c.sent);
    EXPECT_EQ(read_line(), c.line);
    EXPECT_EQ(server_wrote(), c.answer);
  }
}

TEST_F(LineReaderTest, CutsAtTheLimitAndKeepsTheRest) {
  client_sends("ABOR\r\nRETR abcd\r\n");
  EXPECT_EQ(read_line(7), "ABOR\r\n");
  // The limit counts bytes of the line: "RETR ab" is 7, and "cd" with its ending comes from the
  // next call. Likewise 600 splits into 511 and 89 below.
  EXPECT_EQ(read_line(7), "RETR ab");
  EXPECT_EQ(read_line(7), "cd\r\n");
  std::string long_line(600, 'x');
  client_sends(long_line + "\r\n");
  EXPECT_EQ(read_line(), std::string(511, 'x'));
  EXPECT_EQ(read_line(), std::string(89, 'x') + "\r\n");
}

TEST_F(LineReaderTest, DataByte255CountsOnceTowardTheLimit) {
  client_sends("AB\xff\xff" "CDEFG\n");
  // Five bytes on the wire, A, B, 255, 255 and C, make four bytes of data.
  EXPECT_EQ(read_line(4), "AB\xff" "C");
}

TEST_F(LineReaderTest, EndOfStream) {
  client_sends("QUIT");
  client_ends();
  // An unfinished line is still delivered at the end of the stream; only the next call reports
  // none.
  EXPECT_EQ(read_line(), "QUIT");
  EXPECT_EQ(read_line(), "<none>");
}

TEST_F(LineReaderTest, IacAtEndOfStreamIsData) {
  client_sends("X\xff");
  client_ends();
  EXPECT_EQ(read_line(), "X\xff");
  EXPECT_EQ(read_line(), "<none>");
}

TEST_F(LineReaderTest, NegotiationCutByEndOfStreamAnswersOption255) {
  client_sends("\xff\xfd");
  client_ends();
  EXPECT_EQ(read_line(), "<none>");
  // No option byte followed DO, so the WONT goes out with 255 in its place.
  EXPECT_EQ(server_wrote(), "\xff\xfc\xff");
}

TEST_F(LineReaderTest, TakesTheKeptUrgentLineFirst) {
  std::strcpy(server::session.urgent_line, "NOOP\r\n");
  client_sends("USER x\r\n");
  EXPECT_EQ(read_line(), "NOOP\r\n");
  // Taking the kept line empties it, so it is not delivered twice.
  EXPECT_EQ(server::session.urgent_line[0], '\0');
  EXPECT_EQ(read_line(), "USER x\r\n");
  // A kept line without line feed continues from the stream.
  std::strcpy(server::session.urgent_line, "NO");
  client_sends("OP\r\n");
  EXPECT_EQ(read_line(), "NOOP\r\n");
}

}  // namespace
}  // namespace wharfd::command
