// The file and directory commands, reply for reply, over a scratch tree.
#include "filecmd/file_commands.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control_fixture.h"
#include "ls_support.h"
#include "server/signals.h"

namespace wharfd::filecmd {
namespace {

using ls::testing::ScratchTree;
using server::session;

// Each test calls one command function directly and then compares the bytes that reached the
// client end of the socketpair. The commands act on process-wide state, the working directory and
// the umask, so SetUp records both and TearDown puts them back. Between the two, relative names
// resolve inside the scratch tree.
class FileCommandsTest : public testing::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    // A descriptor remembers the old directory without needing its path, so fchdir can return
    // there from however deep a test has gone.
    saved_directory_ = open(".", O_RDONLY | O_DIRECTORY);
    // umask returns the mask it replaces. 027 turns a requested 0777 into 0750, which the MKD test
    // expects, and it is the value SiteUmask reads first.
    saved_umask_ = umask(027);
    // Comes last because a failed assertion here skips the test body but still runs TearDown,
    // which needs both saved values.
    ASSERT_EQ(chdir(tree_.root().c_str()), 0);
  }
  // Leaves the scratch tree while tree_ still exists, since members are destroyed only after
  // TearDown.
  void TearDown() override {
    EXPECT_EQ(fchdir(saved_directory_), 0);
    close(saved_directory_);
    umask(saved_umask_);
    ControlFixture::TearDown();
  }
  // The one reply a command sent.
  std::string reply() { return server_wrote(); }

  ScratchTree tree_;
  int saved_directory_ = -1;
  mode_t saved_umask_ = 0;
};

// With a null buffer and size 0, glibc allocates as much as the path needs, so paths beyond
// PATH_MAX work. The caller owns that memory, hence the copy before free. A failure gives an empty
// string.
std::string cwd() {
  char* text = getcwd(nullptr, 0);
  std::string copy = text ? text : "";
  free(text);
  return copy;
}

TEST_F(FileCommandsTest, ChangeDirectoryAndUpFromTheRoot) {
  tree_.directory("sub");
  change_directory("sub");
  EXPECT_EQ(reply(), "250 CWD command successful.\r\n");
  EXPECT_EQ(cwd(), tree_.path("sub"));
  change_directory("nowhere");
  EXPECT_EQ(reply(), "550 nowhere: No such file or directory.\r\n");
  // A refused change leaves the process where it was.
  EXPECT_EQ(cwd(), tree_.path("sub"));
  change_directory("/");
  // The parent of "/" is "/" itself, so this succeeds. Neither reply is read until now, which is
  // why one read returns both lines.
  change_directory("..");
  EXPECT_EQ(reply(), "250 CWD command successful.\r\n250 CWD command successful.\r\n");
  EXPECT_EQ(cwd(), "/");
}

// Deeper than PATH_MAX: the directory text has no fixed limit.
TEST_F(FileCommandsTest, WorkingDirectoryOfAnyLength) {
  std::string component(200, 'd');
  std::string expected = tree_.root();
  // Thirty levels of 201 bytes add 6030 to the root's length. The descent goes one component at a
  // time because a single call with the full path would fail with ENAMETOOLONG.
  for (int i = 0; i < 30; i++) {
    ASSERT_EQ(mkdir(component.c_str(), 0755), 0);
    ASSERT_EQ(chdir(component.c_str()), 0);
    expected += "/" + component;
  }
  ASSERT_GT(expected.size(), 4096u);
  print_working_directory();
  EXPECT_EQ(reply(), "257 \"" + expected + "\" is current directory.\r\n");
  ASSERT_EQ(chdir(tree_.root().c_str()), 0);
}

TEST_F(FileCommandsTest, MakeDirectoryNamesTheAbsolutePath) {
  make_directory("new");
  EXPECT_EQ(reply(), "257 \"" + tree_.path("new") + "\" new directory created.\r\n");
  EXPECT_EQ(tree_.status("new").st_mode & 07777, 0750u) << "0777 under the umask";
  // An absolute argument is reported as given, not joined to the working directory. The failure
  // below repeats the argument as typed, even when it is relative.
  make_directory(tree_.path("abs").c_str());
  EXPECT_EQ(reply(), "257 \"" + tree_.path("abs") + "\" new directory created.\r\n");
  make_directory("new");
  EXPECT_EQ(reply(), "550 new: File exists.\r\n");
}

TEST_F(FileCommandsTest, RemoveDirectory) {
  tree_.directory("empty");
  remove_directory("empty");
  EXPECT_EQ(reply(), "250 RMD command successful.\r\n");
  remove_directory("empty");
  EXPECT_EQ(reply(), "550 empty: No such file or directory.\r\n");
}

TEST_F(FileCommandsTest, DeleteFilesEmptyDirectoriesAndLinks) {
  tree_.file("file");
  tree_.directory("empty");
  tree_.directory("full");
  tree_.file("full/x");
  tree_.directory("target");
  tree_.symlink("to-dir", "target");
  tree_.symlink("dangling", "missing");
  // The cases run in order and depend on it: "file" is deleted first and reported missing last.
  // The two links show that the target is looked up through the link: unlinking "dangling"
  // directly would have succeeded, yet the reply is that of a missing file.
  struct Case {
    const char* path;
    std::string reply;
  } cases[] = {
      {"file", "250 DELE command successful.\r\n"},
      {"empty", "250 DELE command successful.\r\n"},
      {"full", "550 full: Directory not empty.\r\n"},
      {"to-dir", "550 to-dir: Not a directory.\r\n"},
      {"dangling", "550 dangling: No such file or directory.\r\n"},
      {"file", "550 file: No such file or directory.\r\n"},
  };
  for (const Case& c : cases) {
    delete_path(c.path);
    EXPECT_EQ(reply(), c.reply) << c.path;
  }
  struct stat status;
  // lstat looks at the link itself, so it proves the link survived; stat below follows names to
  // what they point at.
  EXPECT_EQ(lstat("to-dir", &status), 0) << "a link to a directory is refused";
  EXPECT_EQ(lstat("dangling", &status), 0);
  EXPECT_EQ(stat("target", &status), 0) << "the link's target stays";
  EXPECT_EQ(stat("full/x", &status), 0);
}

TEST_F(FileCommandsTest, RenameNamesRenameInItsFailure) {
  tree_.file("from");
  // The check sends its own reply either way. It returns the path only when the source exists, so
  // nullopt means the error has already been sent.
  EXPECT_EQ(rename_source_check("missing"), std::nullopt);
  EXPECT_EQ(reply(), "550 missing: No such file or directory.\r\n");
  EXPECT_EQ(rename_source_check("from"), "from");
  EXPECT_EQ(reply(), "350 File exists, ready for destination name\r\n");
  rename_path("from", "to");
  EXPECT_EQ(reply(), "250 RNTO command successful.\r\n");
  rename_path("from", "again");
  EXPECT_EQ(reply(), "550 rename: No such file or directory.\r\n");
  tree_.directory("dir");
  // Here the source exists and the destination's parent does not. The text is the same as for a
  // missing source, since both give ENOENT and the reply names neither path.
  rename_path("to", "dir/none/x");
  EXPECT_EQ(reply(), "550 rename: No such file or directory.\r\n");
}

TEST_F(FileCommandsTest, SizeByTransferType) {
  // 30 bytes with 3 line feeds. ASCII type counts each line feed as CR LF, giving 33, while image
  // and local types report the stored 30.
  tree_.file_with("lines", "123456789\n123456789\n123456789\n");
  tree_.directory("dir");
  // A plain open of a fifo for reading waits for a writer, so this case also shows that the
  // command does not hang on one.
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  // A missing file is answered differently by type: ASCII gives the system's error text, image
  // says "not a plain file".
  struct Case {
    int type;
    const char* path;
    std::string reply;
  } cases[] = {
      {server::transfer_type_ascii, "lines", "213 33\r\n"},
      {server::transfer_type_image, "lines", "213 30\r\n"},
      {server::transfer_type_local, "lines", "213 30\r\n"},
      {server::transfer_type_ascii, "dir", "550 dir: not a plain file.\r\n"},
      {server::transfer_type_image, "dir", "550 dir: not a plain file.\r\n"},
      {server::transfer_type_ascii, "fifo", "550 fifo: not a plain file.\r\n"},
      {server::transfer_type_ascii, "missing", "550 missing: No such file or directory.\r\n"},
      {server::transfer_type_image, "missing", "550 missing: not a plain file.\r\n"},
      {server::transfer_type_ebcdic, "lines", "504 SIZE not implemented for Type E.\r\n"},
  };
  for (const Case& c : cases) {
    session.transfer_type = c.type;
    size_command(c.path);
    EXPECT_EQ(reply(), c.reply) << c.type << " " << c.path;
  }
}

TEST_F(FileCommandsTest, SizeBeyondFourGigabytes) {
  // 5 * 2^30 + 7 = 5368709127. Cut to 32 bits it would read 1073741831, so the reply shows the
  // size stays 64 bits wide. The shift itself needs int64_t, as it overflows an int.
  tree_.file("big", (int64_t{5} << 30) + 7);
  session.transfer_type = server::transfer_type_image;
  size_command("big");
  EXPECT_EQ(reply(), "213 5368709127\r\n");
}

TEST_F(FileCommandsTest, ModificationTimeInUtc) {
  tree_.file("old", 0, 0644, ls::testing::old_time);
  tree_.directory("dir");
  // The digits run from year to second: 2020-01-02 03:04:05. This fixture sets no time zone, so
  // the command has to produce UTC by itself.
  mdtm_command("old");
  EXPECT_EQ(reply(), "213 20200102030405\r\n");
  mdtm_command("missing");
  EXPECT_EQ(reply(), "550 missing: No such file or directory\r\n");
  mdtm_command("dir");
  EXPECT_EQ(reply(), "550 dir: not a plain file.\r\n");
}

TEST_F(FileCommandsTest, SiteUmask) {
  site_umask(std::nullopt);
  EXPECT_EQ(reply(), "200 Current UMASK is 027\r\n");
  site_umask(022);
  EXPECT_EQ(reply(), "200 UMASK set to 022 (was 027)\r\n");
  // 01000 is the first value above 0777. The query after the loop shows that neither refused value
  // touched the mask.
  for (int64_t bad : {int64_t{-1}, int64_t{01000}}) {
    site_umask(bad);
    EXPECT_EQ(reply(), "501 Bad UMASK value\r\n") << bad;
  }
  site_umask(std::nullopt);
  EXPECT_EQ(reply(), "200 Current UMASK is 022\r\n");
}

TEST_F(FileCommandsTest, SiteIdleBoundsAndTheAlarmArmedAtOnce) {
  session.idle_timeout = 900;
  site_idle(std::nullopt);
  EXPECT_EQ(reply(), "200 Current IDLE time limit is 900 seconds; max 7200\r\n");
  // 29 and 7201 lie just outside the bounds, and the last value does not fit in 32 bits. None of
  // them may change idle_timeout, which is checked after the loop.
  for (int64_t bad : {int64_t{29}, int64_t{7201}, int64_t{-30}, int64_t{1} << 40}) {
    site_idle(bad);
    EXPECT_EQ(reply(), "501 Maximum IDLE time must be between 30 and 7200 seconds\r\n") << bad;
  }
  EXPECT_EQ(session.idle_timeout, 900);
  site_idle(7200);
  EXPECT_EQ(reply(), "200 Maximum IDLE time set to 7200 seconds\r\n");
  site_idle(30);
  // alarm(0) disarms the timer and returns the seconds it had left, so it must directly follow
  // site_idle. At most 30 shows the alarm belongs to this call and not to the 7200 before it; 29
  // allows for time already passed.
  unsigned left = alarm(0);
  server::cancel_idle_timer();
  EXPECT_EQ(reply(), "200 Maximum IDLE time set to 30 seconds\r\n");
  EXPECT_EQ(session.idle_timeout, 30);
  EXPECT_GE(left, 29u);
  EXPECT_LE(left, 30u);
}

TEST_F(FileCommandsTest, SiteChmod) {
  tree_.file("f", 0, 0600);
  site_chmod(0644, "f");
  EXPECT_EQ(reply(), "200 CHMOD command successful.\r\n");
  EXPECT_EQ(tree_.status("f").st_mode & 07777, 0644u);
  // 04755 would be a legal mode for chmod itself, but the command takes permission bits only and
  // refuses set-id and sticky bits.
  for (int64_t bad : {int64_t{-1}, int64_t{01000}, int64_t{04755}}) {
    site_chmod(bad, "f");
    EXPECT_EQ(reply(), "501 CHMOD: Mode value must be between 0 and 0777\r\n") << bad;
  }
  EXPECT_EQ(tree_.status("f").st_mode & 07777, 0644u);
  site_chmod(0600, "missing");
  EXPECT_EQ(reply(), "550 missing: No such file or directory.\r\n");
}

}  // namespace
}  // namespace wharfd::filecmd
