// The command pipe: how a command line becomes the argument vector, the
// built-in lister and executed programs on the pipe, the descriptors a child
// holds, and the close with its wait.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "listing/command_pipe.h"
#include "listing/command_words.h"
#include "ls_support.h"

namespace wharfd::listing {
namespace {

using ls::testing::ScratchTree;
using Words = std::vector<std::string>;

class InDirectory {
 public:
  explicit InDirectory(const std::string& directory) : saved_(open(".", O_RDONLY | O_DIRECTORY)) {
    EXPECT_EQ(chdir(directory.c_str()), 0);
  }
  ~InDirectory() {
    EXPECT_EQ(fchdir(saved_), 0);
    close(saved_);
  }

 private:
  int saved_;
};

Words words_of(std::string line) { return expand_command_words(line.data()); }

// Everything the pipe delivers until its end, then its close status.
std::pair<std::string, int> drain(int fd) {
  std::string all;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
  return {all, command_pipe_close(fd)};
}

std::pair<std::string, int> run_read(std::string line) {
  int fd = command_pipe_open(line.data(), "r");
  if (fd < 0) return {"(no pipe)", -2};
  return drain(fd);
}

TEST(CommandWords, SplitAndExpandedInOrder) {
  ScratchTree tree;
  for (const char* name : {"b.txt", "a.txt", "a", "b", "sub/x"}) {
    if (std::strchr(name, '/')) tree.directory("sub");
    tree.file(name);
  }
  InDirectory here(tree.root());
  struct Case {
    const char* line;
    Words expected;
  } cases[] = {
      {"/bin/ls -lgA", {"/bin/ls", "-lgA"}},
      {"/bin/ls", {"/bin/ls"}},
      {"/bin/ls -lgA *.txt", {"/bin/ls", "-lgA", "a.txt", "b.txt"}},
      {"/bin/ls -lgA -R sub", {"/bin/ls", "-lgA", "-R", "sub"}},
      {"/bin/ls {b,a}", {"/bin/ls", "b", "a"}},
      {"/bin/ls *.none missing", {"/bin/ls", "*.none", "missing"}},
      {"  /bin/ls\t-l \n  a  ", {"/bin/ls", "-l", "a"}},
      // the program path itself is never expanded
      {"*.txt", {"*.txt"}},
      {"/bin/ls s*/?", {"/bin/ls", "sub/x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(words_of(c.line), c.expected) << c.line;
}

// A client's operand with blanks stays one argument wherever it names
// something; it is split only where it names nothing.
TEST(CommandWords, OperandWithBlanks) {
  ScratchTree tree;
  tree.directory("spaced dir");
  tree.file("spaced dir/inner");
  for (const char* name : {"two  blanks", " lead", "trail ", "a b.txt", "a", "b", "x.c", "y.h", "-R"}) tree.file(name);
  InDirectory here(tree.root());
  const std::string exhausting = [] {
    std::string pattern;
    for (int i = 0; i < 11; i++) pattern += "{a,b}";
    return pattern + " a";
  }();
  struct Case {
    std::string line;
    Words expected;
  } cases[] = {
      {"/bin/ls -lgA spaced dir", {"/bin/ls", "-lgA", "spaced dir"}},
      {"/bin/ls -lgA two  blanks", {"/bin/ls", "-lgA", "two  blanks"}},
      {"/bin/ls -lgA  lead", {"/bin/ls", "-lgA", " lead"}},
      {"/bin/ls -lgA trail ", {"/bin/ls", "-lgA", "trail "}},
      {"/bin/ls -lgA -R spaced dir", {"/bin/ls", "-lgA", "-R", "spaced dir"}},
      {"/bin/ls -lgA spaced dir/*", {"/bin/ls", "-lgA", "spaced dir/inner"}},
      {"/bin/ls -lgA a b*", {"/bin/ls", "-lgA", "a b.txt"}},
      {"/bin/ls -lgA {spaced dir,a}", {"/bin/ls", "-lgA", "spaced dir", "a"}},
      // names nothing as a whole: the words
      {"/bin/ls -lgA a b", {"/bin/ls", "-lgA", "a", "b"}},
      {"/bin/ls -lgA *.c *.h", {"/bin/ls", "-lgA", "x.c", "y.h"}},
      {"/bin/ls -lgA -l a b", {"/bin/ls", "-lgA", "-l", "a", "b"}},
      {"/bin/ls -lgA  a", {"/bin/ls", "-lgA", "a"}},
      {"/bin/ls -lgA missing name", {"/bin/ls", "-lgA", "missing", "name"}},
      // a leading "-" makes an option, even where a file has that name
      {"/bin/ls -lgA -R a", {"/bin/ls", "-lgA", "-R", "a"}},
      // out of budget as a whole: passed on as typed, not walked again
      {"/bin/ls -lgA " + exhausting, {"/bin/ls", "-lgA", exhausting}},
  };
  for (const Case& c : cases) EXPECT_EQ(words_of(c.line), c.expected) << c.line;
}

TEST(CommandWords, AtMost99WordsAndSlot998) {
  std::string line = "/bin/ls";
  for (int i = 1; i <= 120; i++) line += " w" + std::to_string(i);
  Words words = words_of(line);
  ASSERT_EQ(words.size(), 99u);
  EXPECT_EQ(words.back(), "w98");

  ScratchTree tree;
  for (int i = 0; i < 1200; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04d", i);
    tree.file(name);
  }
  InDirectory here(tree.root());
  words = words_of("/bin/ls -l * later");
  ASSERT_EQ(words.size(), 999u);  // slots 0 to 998
  EXPECT_EQ(words[1], "-l");
  EXPECT_EQ(words[2], "f0000");
  EXPECT_EQ(words[998], "f0996");
}

TEST(CommandPipe, BadModesStartNothing) {
  for (const char* mode : {"", "rw", "x", "r+", "R"}) {
    char line[] = "/bin/ls";
    EXPECT_EQ(command_pipe_open(line, mode), -1) << mode;
    EXPECT_STREQ(line, "/bin/ls") << "the command is untouched for a bad mode";
  }
}

TEST(CommandPipe, CloseOfAnUnknownDescriptorLeavesItOpen) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  EXPECT_EQ(command_pipe_close(ends[0]), -1);
  EXPECT_NE(fcntl(ends[0], F_GETFD), -1) << "descriptor was closed";
  close(ends[0]);
  close(ends[1]);
}

TEST(CommandPipe, BuiltinListerOutputAndErrorsShareThePipe) {
  ScratchTree tree;
  tree.file("one");
  tree.file("two");
  InDirectory here(tree.root());
  auto [out, status] = run_read("/bin/ls");
  EXPECT_EQ(out, "one\ntwo\n");
  EXPECT_EQ(status, 0);

  std::tie(out, status) = run_read("/bin/ls one missing");
  EXPECT_NE(out.find("missing"), std::string::npos) << out;
  EXPECT_NE(out.find("one\n"), std::string::npos) << out;
  EXPECT_EQ(status, 1);
}

TEST(CommandPipe, ExecutedProgramAndFailedExec) {
  ScratchTree tree;
  tree.file("b.txt");
  tree.file("a.txt");
  InDirectory here(tree.root());
  auto [out, status] = run_read("/bin/echo *.txt");
  EXPECT_EQ(out, "a.txt b.txt\n");
  EXPECT_EQ(status, 0);
  std::tie(out, status) = run_read("/nonexistent/program x");
  EXPECT_EQ(out, "");
  EXPECT_EQ(status, 1);
}

TEST(CommandPipe, WriteModeFeedsTheChildsInput) {
  ScratchTree tree;
  std::string line = "/usr/bin/dd status=none of=" + tree.path("copy");
  int fd = command_pipe_open(line.data(), "w");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello\n", 6), 6);
  EXPECT_EQ(command_pipe_close(fd), 0);
  char buffer[16] = {};
  int copy = open(tree.path("copy").c_str(), O_RDONLY);
  ASSERT_GE(copy, 0);
  EXPECT_EQ(read(copy, buffer, sizeof buffer), 6);
  close(copy);
  EXPECT_STREQ(buffer, "hello\n");
}

// The lister child must not hold the session's sockets: with -l on its own
// descriptor directory it shows what it holds.
TEST(CommandPipe, ListerChildHoldsOnlyItsStandardDescriptors) {
  int stray[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, stray), 0);
  int file = open("/proc/self/status", O_RDONLY);
  auto [out, status] = run_read("/bin/ls -l /proc/self/fd/");
  close(stray[0]);
  close(stray[1]);
  close(file);
  EXPECT_EQ(status, 0) << out;
  // Every open descriptor shows as "N -> target"; the lister's own handle on
  // the directory it reads is gone by the time it is looked at.
  Words held;
  size_t at = 0;
  while ((at = out.find(" -> ", at)) != std::string::npos) {
    size_t start = out.rfind(' ', at - 1) + 1;
    size_t end = out.find('\n', at);
    held.push_back(out.substr(start, end - start));
    at = end;
  }
  ASSERT_EQ(held.size(), 3u) << out;
  EXPECT_EQ(held[0], "0 -> /dev/null");
  EXPECT_EQ(held[1].substr(0, 11), "1 -> pipe:[");
  EXPECT_EQ(held[2].substr(5), held[1].substr(5)) << "standard error shares the pipe";
}

// The session ignores SIGCHLD: the system reaps the child, the wait fails,
// and the close still returns only after the child has ended.
TEST(CommandPipe, CloseWaitsForTheChildWhenChildrenAreReapedBySystem) {
  struct sigaction ignore {}, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &saved);
  ScratchTree tree;
  std::string marker = tree.path("done");
  std::string line = "/bin/sh -c sleep${IFS}0.3;touch${IFS}" + marker;
  int fd = command_pipe_open(line.data(), "r");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(command_pipe_close(fd), 0) << "the status is kept while the child lives";
  EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "close returned before the child ended";
  struct sigaction after {};
  sigaction(SIGCHLD, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN) << "the session's disposition comes back";
  sigaction(SIGCHLD, &saved, nullptr);
}

// How the child ended, learnt once its output has been read and before the
// close, as the final reply of a listing needs it; the same when the
// session has the system reap its children.
TEST(CommandPipe, EndingSignalTellsAKilledChildFromOneThatExited) {
  struct Case {
    const char* line;
    int signal_number;
  };
  const Case cases[] = {
      {"/bin/sh -c echo${IFS}whole", 0},
      {"/bin/sh -c exit${IFS}3", 0},
      {"/bin/sh -c echo${IFS}part;kill${IFS}-9${IFS}$$", SIGKILL},
      {"/bin/sh -c kill${IFS}-TERM${IFS}$$", SIGTERM},
  };
  for (bool system_reaps : {false, true}) {
    struct sigaction reaping {}, saved{};
    reaping.sa_handler = system_reaps ? SIG_IGN : SIG_DFL;
    sigaction(SIGCHLD, &reaping, &saved);
    for (const Case& c : cases) {
      std::string line = c.line;
      int fd = command_pipe_open(line.data(), "r");
      ASSERT_GE(fd, 0);
      char buffer[256];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
      EXPECT_EQ(command_pipe_ending_signal(fd), c.signal_number) << c.line << " reaped by system: " << system_reaps;
      EXPECT_EQ(command_pipe_close(fd), c.signal_number != 0 ? 1 : (std::strstr(c.line, "exit") ? 3 : 0)) << c.line;
    }
    sigaction(SIGCHLD, &saved, nullptr);
  }
  EXPECT_EQ(command_pipe_ending_signal(12345), -1) << "no command pipe";
}

// True while `pid` exists and is no zombie (an orphan waits for its reaper).
bool running(pid_t pid) {
  std::string stat;
  int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY);
  if (fd < 0) return false;
  char buffer[512];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  if (n > 0) stat.assign(buffer, static_cast<size_t>(n));
  size_t end_of_name = stat.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < stat.size() && stat[end_of_name + 2] != 'Z';
}

// The process that opened the pipe is killed: its child does not live on
// (here a child that would sleep for half a minute without writing).
TEST(CommandPipe, ChildDiesWithTheProcessThatOpenedThePipe) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t opener = fork();
  ASSERT_GE(opener, 0);
  if (opener == 0) {
    close(report[0]);
    char line[] = "/bin/sh -c echo${IFS}$$;exec${IFS}sleep${IFS}30";
    int fd = command_pipe_open(line, "r");
    char buffer[32] = {};
    ssize_t n = fd < 0 ? -1 : read(fd, buffer, sizeof buffer - 1);
    if (n > 0) (void)!write(report[1], buffer, static_cast<size_t>(n));
    pause();
    _exit(0);
  }
  close(report[1]);
  char text[32] = {};
  ASSERT_GT(read(report[0], text, sizeof text - 1), 0);
  close(report[0]);
  const pid_t child = static_cast<pid_t>(std::atoi(text));
  ASSERT_GT(child, 0);
  kill(opener, SIGKILL);
  waitpid(opener, nullptr, 0);
  bool gone = false;
  for (int tries = 0; tries < 500 && !gone; tries++) {
    gone = !running(child);
    if (!gone) usleep(10000);
  }
  if (!gone) kill(child, SIGKILL);
  EXPECT_TRUE(gone) << "the child outlived the process that opened its pipe";
}

TEST(CommandPipe, ClosingEarlyEndsAListerThatStillWrites) {
  ScratchTree tree;
  for (int i = 0; i < 20000; i++) tree.file("file-with-a-long-name-" + std::to_string(i));
  InDirectory here(tree.root());
  char line[] = "/bin/ls -l";
  int fd = command_pipe_open(line, "r");
  ASSERT_GE(fd, 0);
  char buffer[100];
  ASSERT_GT(read(fd, buffer, sizeof buffer), 0);
  EXPECT_EQ(command_pipe_close(fd), 1) << "the child ends on the broken pipe";
}

TEST(CommandPipe, RecordsAreFoundInAnyOrder) {
  char first[] = "/bin/echo one";
  char second[] = "/bin/echo two";
  int a = command_pipe_open(first, "r");
  int b = command_pipe_open(second, "r");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(drain(a), std::make_pair(std::string("one\n"), 0));
  EXPECT_EQ(drain(b), std::make_pair(std::string("two\n"), 0));
  EXPECT_EQ(command_pipe_close(a), -1) << "closed twice";
}

}  // namespace
}  // namespace wharfd::listing
