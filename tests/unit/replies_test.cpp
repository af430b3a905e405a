// The reply operations, byte for byte, and the orderly end of a session.
#include "server/replies.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "control_fixture.h"

namespace wharfd::server {
namespace {

// server_wrote() hands over only what was sent since the previous call, so a test can check
// several steps in turn.
class RepliesTest : public testing::ControlFixture {};

TEST_F(RepliesTest, FinalAndContinuationLines) {
  send_reply(200, "OK");
  send_reply_continued(230, "Hi");
  // The format is expanded once: the %s inside the argument "a %s b" goes out as plain text and
  // takes no further argument.
  send_reply(550, "%s: %s.", "a %s b", "c");
  EXPECT_EQ(server_wrote(), "200 OK\r\n230- Hi\r\n550 a %s b: c.\r\n");
}

TEST_F(RepliesTest, ReplyLinesEndWithAnEmptyLineAfterATrailingLineFeed) {
  send_reply_lines(230, "first\nsecond");
  // The line feed splits "one\n" into "one" and an empty text, hence the bare "230- " line.
  send_reply_lines(230, "one\n");
  send_reply(230, "done");
  EXPECT_EQ(server_wrote(), "230- first\r\n230- second\r\n230- one\r\n230- \r\n230 done\r\n");
}

TEST_F(RepliesTest, NoTextEndsAReplyLineBeforeItsEnd) {
  // A name with CR and LF, as a local account can plant: CR goes out as
  // CR NUL, LF as NUL, in final, continuation and multi-line replies.
  const char* name = "evil\r\n550 injected\n";
  send_reply(150, "for '%s'.", name);
  send_reply_continued(211, "status of %s:", name);
  // Here LF separates lines, so it starts a new "230- " line, and only the CR inside "a\rb" gets a
  // NUL after it.
  send_reply_lines(230, std::string("a\rb\nc"));
  send_reply(230, "done");
  using namespace std::string_literals;
  // The s suffix keeps the text beyond its first NUL. The literal is split before 550 because
  // "\0550" would be read as the octal escape \055 followed by a 0.
  EXPECT_EQ(server_wrote(), "150 for 'evil\r\0\0" "550 injected\0'.\r\n"
                            "211- status of evil\r\0\0" "550 injected\0:\r\n"
                            "230- a\r\0b\r\n230- c\r\n230 done\r\n"s);
}

TEST_F(RepliesTest, ErrorReplyCarriesTheSystemErrorText) {
  errno = ENOENT;
  send_error_reply(550, "Local resource failure: malloc");
  send_not_implemented("REIN");
  EXPECT_EQ(server_wrote(),
            "550 Local resource failure: malloc: No such file or directory.\r\n"
            "502 REIN command not implemented.\r\n");
}

TEST_F(RepliesTest, TextFileLinesInPiecesOf2047) {
  std::string path = ::testing::TempDir() + "/replies_text_file";
  {
    std::ofstream f(path);
    // The 2057 z's exceed one piece and go out as 2047 and 10, each on its own "220- " line.
    f << "line one\n\n" << std::string(2047 + 10, 'z') << "\nlast without newline";
  }
  EXPECT_EQ(send_text_file(path.c_str(), 220), 0);
  EXPECT_EQ(server_wrote(), "220- line one\r\n220- \r\n220- " + std::string(2047, 'z') + "\r\n220- " +
                                std::string(10, 'z') + "\r\n220- last without newline\r\n");
  { std::ofstream f(path, std::ios::trunc); }
  // An empty file succeeds without a reply line; the missing file below is just as silent, so only
  // the result tells the two apart.
  EXPECT_EQ(send_text_file(path.c_str(), 220), 0);
  EXPECT_EQ(server_wrote(), "");
  std::filesystem::remove(path);
  EXPECT_NE(send_text_file(path.c_str(), 220), 0);
  EXPECT_EQ(server_wrote(), "");
}

TEST_F(RepliesTest, FatalErrorRepliesAndEndsWithStatus0) {
  EXPECT_EXIT(fatal_error("Unknown state in scanner."), ::testing::ExitedWithCode(0), "");
}

TEST_F(RepliesTest, FatalErrorReplyBytes) {
  pid_t child = fork();
  // fatal_error ends its process, so it runs in a child. The parent waits for it, so that both
  // replies are written before they are read.
  if (child == 0) fatal_error("Ran out of memory.");
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(server_wrote(),
            "451 Error in server: Ran out of memory.\r\n221 Closing connection due to server error.\r\n");
}

TEST_F(RepliesTest, EndSessionStatuses) {
  // An exit status keeps only the low eight bits, so -1 arrives as 255.
  EXPECT_EXIT(end_session(-1), ::testing::ExitedWithCode(255), "");
  EXPECT_EXIT(end_session(1), ::testing::ExitedWithCode(1), "");
}

TEST_F(RepliesTest, LogDirectoryPrefix) {
  std::string cwd = std::filesystem::current_path();
  std::string dir = ::testing::TempDir() + "/prefix_dir";
  std::filesystem::create_directories(dir);
  // The working directory is reported with symbolic links resolved, so the expected path must be
  // resolved too.
  dir = std::filesystem::canonical(dir);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  EXPECT_EQ(std::string(log_directory_prefix()), dir + "/");
  session.credentials.guest = true;
  // A guest's prefix loses the leading slash. In the root directory that leaves nothing, while
  // other sessions get a single "/", not two.
  EXPECT_EQ(std::string(log_directory_prefix()), dir.substr(1) + "/");
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(std::string(log_directory_prefix()), "");
  session.credentials.guest = false;
  EXPECT_EQ(std::string(log_directory_prefix()), "/");
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

}  // namespace
}  // namespace wharfd::server
