// The lexer's states over real command lines: the tokens each line gives,
// and the lines it rejects with 500 or 502.
#include "command/lexer.h"

#include <vector>

#include "control_fixture.h"

namespace wharfd::command {
namespace {

// Gives each kind of token its own mark, so that "#8", "'8'" and "c8" cannot be confused in an
// expected string. Quotes also make leading blanks visible. Command words fall to the default
// branch and print their command_name, or "?" when it is null.
std::string describe(const TokenValue& t) {
  switch (t.token) {
    case Token::space: return "SP";
    case Token::line_end: return "CRLF";
    case Token::comma: return ",";
    case Token::number: return "#" + std::to_string(t.number);
    case Token::text: return "'" + t.text + "'";
    case Token::character: return std::string("c") + t.character;
    case Token::letter_A: return "A";
    case Token::letter_B: return "B";
    case Token::letter_C: return "C";
    case Token::letter_E: return "E";
    case Token::letter_F: return "F";
    case Token::letter_I: return "I";
    case Token::letter_L: return "L";
    case Token::letter_N: return "N";
    case Token::letter_P: return "P";
    case Token::letter_R: return "R";
    case Token::letter_S: return "S";
    case Token::letter_T: return "T";
    default: return t.command_name ? t.command_name : "?";
  }
}

// A test sends a raw line from the client end, and next_token reads it through the control
// descriptor and splits it up. Lines are judged by the tokens they give, by the reply sent when
// one is rejected, or by both.
class LexerTest : public testing::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    // The lexer's state is global and outlives a test, so a line left half scanned would otherwise
    // affect the next one.
    lexer = LexerContext{};
  }
  // The tokens of one line up to its line end, or "REJECTED" when the lexer
  // abandoned it.
  std::string tokens_of(const std::string& line) {
    client_sends(line);
    std::string all;
    try {
      // Only a line end or LineAbandoned leaves this loop. A line passed in therefore needs its
      // line feed, or the lexer would wait for more input.
      for (;;) {
        TokenValue t = next_token();
        all += (all.empty() ? "" : " ") + describe(t);
        if (t.token == Token::line_end) return all;
      }
    } catch (const LineAbandoned&) {
      // Tokens given before the rejection are kept, so "SITE SP REJECTED" shows how far the scan
      // got.
      return all + (all.empty() ? "" : " ") + "REJECTED";
    }
  }
};

TEST_F(LexerTest, TokensOfEachState) {
  // Numbers are read as decimal digits, so 022 gives 22 and the octal reading is left to the
  // grammar. Too large a number stops at a maximum: 2^63 - 1 for REST, 2^31 - 1 for SITE CHMOD. An
  // empty argument is rejected for USER but accepted for PASS, where the line end follows the
  // space.
  struct Case {
    const char* line;
    const char* tokens;
  } cases[] = {
      {"noop\r\n", "NOOP CRLF"},
      {"USER alice\r\n", "USER SP 'alice' CRLF"},
      {"USER  two spaces\r\n", "USER SP ' two spaces' CRLF"},
      {"USER \r\n", "USER SP REJECTED"},
      {"PASS \r\n", "PASS SP CRLF"},
      {"PASS\r\n", "PASS CRLF"},
      {"RETR a name with spaces\r\n", "RETR SP 'a name with spaces' CRLF"},
      {"RETR\r\n", "RETR CRLF"},
      {"type a n\r\n", "TYPE SP A SP N CRLF"},
      {"TYPE L8\r\n", "TYPE SP L #8 CRLF"},
      {"TYPE X\r\n", "TYPE SP REJECTED"},
      {"PORT 127,0,0,1,4,1\r\n", "PORT SP #127 , #0 , #0 , #1 , #4 , #1 CRLF"},
      {"REST -5\r\n", "REST SP REJECTED"},
      {"REST 123456789012345678901234567890\r\n", "REST SP #9223372036854775807 CRLF"},
      {"CWD\r\n", "CWD CRLF"},
      {"CWD /pub\r\n", "CWD SP '/pub' CRLF"},
      {"site umask 022\r\n", "SITE SP UMASK SP #22 CRLF"},
      {"SITE  IDLE\r\n", "SITE SP SP IDLE CRLF"},
      {"SITE CHMOD 0755 file\r\n", "SITE SP CHMOD SP #755 SP 'file' CRLF"},
      {"SITE CHMOD 99999999999 f\r\n", "SITE SP CHMOD SP #2147483647 SP 'f' CRLF"},
      {"SITE CHMOD x\r\n", "SITE SP CHMOD SP 'x' CRLF"},
      {"SITE\r\n", "SITE REJECTED"},
      {"SITE FOO\r\n", "SITE SP REJECTED"},
      {"EPRT |2|::1|5282|\r\n", "EPRT SP c| #2 c| '::1' c| #5282 c| CRLF"},
      {"EPRT |1|132.235.1.2|6275|\r\n", "EPRT SP c| #1 c| '132.235.1.2' c| #6275 c| CRLF"},
      {"NOOP\rtrailing junk\n", "NOOP CRLF"},
      {"XYZZY\r\n", "REJECTED"},
      {"\r\n", "REJECTED"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens_of(c.line), c.tokens) << c.line;
    // Discards the reply to a rejected line, so it does not pile up in the socket over the cases.
    server_wrote();
  }
}

TEST_F(LexerTest, RejectionEchoesTheEditedLine) {
  // Words looked up as commands are echoed in upper case and the rest as typed, so SITE changes
  // its subcommand too but leaves "bar" alone. A known but unimplemented command gets 502 with its
  // name only.
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"xyzzy plugh\r\n", "500 'XYZZY plugh': command not recognized\r\n"},
      {"\r\n", "500 '': command not recognized\r\n"},
      {"site foo bar\r\n", "500 'SITE FOO bar': command not recognized\r\n"},
      {"rein now\r\n", "502 REIN command not implemented.\r\n"},
      {"Auth TLS\r\n", "502 AUTH command not implemented.\r\n"},
      {"retr a\rb\n", ""},  // mid-line CR ends the line: "RETR a" scans fine
  };
  for (const Case& c : cases) {
    tokens_of(c.line);
    EXPECT_EQ(server_wrote(), c.reply) << c.line;
  }
}

TEST_F(LexerTest, OverlongLineIsRejectedOnceAndItsRestIsDropped) {
  // The tail past the buffer is a command of its own here; it must not run.
  std::string line = "SIZE " + std::string(506, 'x') + "DELE important.txt\r\n";
  EXPECT_EQ(tokens_of(line), "REJECTED");
  EXPECT_EQ(server_wrote(), "500 'SIZE " + std::string(506, 'x') + "': command not recognized\r\n");
  // The next line scans normally and causes no reply, which shows that the tail was dropped
  // silently and only up to its own line feed.
  EXPECT_EQ(tokens_of("NOOP\r\n"), "NOOP CRLF");
  EXPECT_EQ(server_wrote(), "");
  // A line that fills the buffer exactly with its line feed is whole.
  const std::string name(504, 'x');
  // 5 + 504 + 2 = 511 bytes, line feed included. Nothing is left to drop, so the NOOP that follows
  // must not be swallowed.
  EXPECT_EQ(tokens_of("RETR " + name + "\r\n"), "RETR SP '" + name + "' CRLF");
  EXPECT_EQ(tokens_of("NOOP\r\n"), "NOOP CRLF");
}

TEST_F(LexerTest, LineWithoutSpaceOrLineFeedIsAllCommandWord) {
  client_sends("NOOP");
  // Without the hang-up the reader would go on waiting for a line feed.
  client_ends();
  TokenValue t = next_token();
  EXPECT_EQ(t.token, Token::NOOP);
  EXPECT_THROW(next_token(), LineAbandoned);  // no line end to scan
}

TEST_F(LexerTest, EndOfStreamSaysGoodbye) {
  client_ends();
  // The exit happens in a child process, so the test program survives it. Status 0 means a client
  // hanging up counts as a normal end.
  EXPECT_EXIT(next_token(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wharfd::command
