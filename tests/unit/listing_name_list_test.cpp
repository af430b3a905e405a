// NLST over a data connection that already exists (a socketpair held as the
// session's data socket): the names in each argument form, the line ends,
// the byte count and the replies.
#include "listing/name_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include "control_fixture.h"
#include "ls_support.h"

namespace wharfd::listing {
namespace {

using server::session;

// Each test gets a fresh connected pair: data_[1] serves as the session's data socket and data_[0]
// is the client's end. The tests run inside the scratch tree, so arguments are relative names.
class NameListTest : public testing::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, data_), 0);
    session.data_socket = data_[1];
    // The old working directory is kept as a descriptor, so TearDown can return to it without
    // knowing its path.
    saved_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(chdir(tree_.root().c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(fchdir(saved_), 0);
    close(saved_);
    if (data_[0] >= 0) close(data_[0]);
    // A finished transfer leaves -1 in the session. Closing data_[1] only while the session still
    // holds it avoids a second close of a number that may have been reused.
    if (session.data_socket == data_[1]) close(data_[1]);
    ControlFixture::TearDown();
  }
  // What arrived on the data connection; empty when it was never written.
  std::string data_received() {
    std::string all;
    char buffer[65536];
    pollfd p{data_[0], POLLIN, 0};
    // Reading ends at end of file, or after one second without data when the sending end is still
    // open.
    while (poll(&p, 1, 1000) > 0) {
      ssize_t n = read(data_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    return all;
  }
  std::vector<std::string> directory_order(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // readdir gives entries unsorted, and the listing is expected in that same order.
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
    return names;
  }

  ls::testing::ScratchTree tree_;
  int data_[2] = {-1, -1};
  int saved_ = -1;
};

constexpr const char* opening = "125 Using existing data connection for 'file list'.\r\n";

TEST_F(NameListTest, CurrentDirectoryInDirectoryOrderWithCrLfInAscii) {
  tree_.file("a");
  tree_.file(".b");
  tree_.directory("sub");
  std::string expected;
  int64_t counted = 0;
  for (const std::string& name : directory_order(".")) {
    expected += name + "\r\n";
    // For "a" this counts 1 + 3 = 4, the length of "./a\n", although the client receives the three
    // bytes "a\r\n".
    counted += static_cast<int64_t>(name.size()) + 3;  // "./" counted, "\r" not
  }
  send_name_list(".");
  EXPECT_EQ(data_received(), expected);
  EXPECT_EQ(server_wrote(), std::string(opening) + "226 Transfer complete.\r\n");
  EXPECT_EQ(session.bytes_transferred, counted);
  EXPECT_EQ(session.data_socket, -1);
  EXPECT_EQ(session.transfer_in_progress, 0);
}

TEST_F(NameListTest, DirectoryEntriesWithTheDirectoryNameInImageType) {
  session.transfer_type = server::transfer_type_image;
  tree_.directory("sub");
  tree_.file("sub/x");
  tree_.file("sub/.hidden");
  tree_.directory("sub/inner");
  std::string expected;
  // Image type ends names with a bare line feed. Hidden entries and subdirectories are listed too,
  // and "inner" gets no trailing slash.
  for (const std::string& name : directory_order("sub")) expected += "sub/" + name + "\n";
  send_name_list("sub");
  EXPECT_EQ(data_received(), expected);
}

TEST_F(NameListTest, PatternSendsRegularFilesOnly) {
  tree_.file("b");
  tree_.file("a");
  tree_.directory("dir");
  tree_.file("dir/inner");
  tree_.directory("dir/deeper");
  tree_.symlink("dir/dangling", "nowhere");
  ASSERT_EQ(mkfifo("pipe", 0644), 0);
  send_name_list("*");
  // The matches come sorted. The matched directory is opened one level deep and gives only its
  // regular file; "deeper", the dangling link inside it and the pipe are left out without an
  // error.
  EXPECT_EQ(data_received(), "a\r\nb\r\ndir/inner\r\n");
  EXPECT_EQ(server_wrote(), std::string(opening) + "226 Transfer complete.\r\n");
}

TEST_F(NameListTest, DotSlashOfAPatternIsKept) {
  tree_.file("one.txt");
  send_name_list("./*.txt");
  EXPECT_EQ(data_received(), "./one.txt\r\n");
}

TEST_F(NameListTest, DanglingLinkStopsTheListAfterWhatWasSent) {
  tree_.file("a");
  tree_.symlink("b", "missing");
  tree_.file("c");
  send_name_list("*");
  // "a" has gone out before the lookup of "b" fails, so the error follows the 125 reply and "c" is
  // never reached.
  EXPECT_EQ(data_received(), "a\r\n");
  EXPECT_EQ(server_wrote(), std::string(opening) + "550 *: No such file or directory.\r\n");
  EXPECT_EQ(session.data_socket, -1);
  EXPECT_EQ(session.transfer_in_progress, 0);
}

TEST_F(NameListTest, NothingToSendNeverOpensTheConnection) {
  tree_.directory("empty");
  struct Case {
    const char* argument;
    const char* reply;
  } cases[] = {
      {"empty", "550 No files found.\r\n"},
      {"missing", "550 missing: No such file or directory.\r\n"},
      {"*.none", "550 *.none: No such file or directory.\r\n"},
  };
  for (const Case& c : cases) {
    session.data_socket = data_[1];
    send_name_list(c.argument);
    // Comparing the whole output also proves that no 125 line came before the 550.
    EXPECT_EQ(server_wrote(), c.reply) << c.argument;
  }
  EXPECT_EQ(session.data_socket, data_[1]) << "a failed look leaves the channel as it was";
}

TEST_F(NameListTest, BraceExplosionIsNotFound) {
  std::string pattern;
  // Forty pairs stand for 2^40 patterns, about a trillion, so the refusal has to come before they
  // are expanded.
  for (int i = 0; i < 40; i++) pattern += "{a,b}";
  send_name_list(pattern.c_str());
  EXPECT_EQ(server_wrote(), "550 not found\r\n");
}

TEST_F(NameListTest, ClientThatDropsTheDataConnectionGetsTheWriteError) {
  tree_.file("a");
  // With the peer gone a write fails with EPIPE. The reply can only be reached if SIGPIPE does not
  // end the process first. Setting -1 keeps TearDown from closing the descriptor again.
  close(data_[0]);
  data_[0] = -1;
  send_name_list(".");
  EXPECT_EQ(server_wrote(), std::string(opening) + "550 Data connection: Broken pipe.\r\n");
  EXPECT_EQ(session.data_socket, -1);
}

TEST_F(NameListTest, LargeDirectoryArrivesWhole) {
  tree_.directory("big");
  std::set<std::string> expected;
  for (int i = 0; i < 20000; i++) {
    std::string name = "entry-" + std::to_string(i);
    // A failed open gives -1, and closing -1 fails as well, so one assertion covers both calls.
    ASSERT_EQ(close(open(tree_.path("big/" + name).c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    expected.insert("big/" + name);
  }
  // More than the socket buffer holds: the client reads while names are sent.
  std::string all;
  std::thread client([&] { all = data_received(); });
  send_name_list("big");
  // The client thread fills "all", so it must have ended before the names are taken apart.
  client.join();
  // Directory order need not be the order of creation, so the names are compared as sets.
  std::set<std::string> got;
  for (size_t start = 0, end; (end = all.find("\r\n", start)) != std::string::npos; start = end + 2)
    got.insert(all.substr(start, end - start));
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace wharfd::listing
