// The lister's output formats, byte for byte: single column, columns down,
// across, stream and long, with their markers, block counts and times.
#include <fts.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ls/lister_state.h"
#include "ls_support.h"

namespace wharfd::ls::testing {
namespace {

// The lister runs in the tree's root, so operands and expected output are free of the scratch
// path.
ListerRun run_in(const ScratchTree& tree, const std::vector<std::string>& args) {
  RunSettings settings;
  settings.directory = tree.root();
  return run_lister(args, settings);
}

// Pads on the left, as the lister's number columns do. A value wider than the width is printed
// whole.
std::string right(long long value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%*lld", width, value);
  return text;
}

// The length includes the final digit, so named('n', 30, 1) is 29 letters and "1". The number must
// be from 0 to 9 to stay one digit.
std::string named(char letter, size_t length, int number) {
  return std::string(length - 1, letter) + static_cast<char>('0' + number);
}

// Five names of one length, in sorted order.
std::vector<std::string> five_names(ScratchTree& tree, size_t length) {
  std::vector<std::string> names;
  for (int i = 1; i <= 5; ++i) {
    names.push_back(named('n', length, i));
    tree.file(names.back());
  }
  return names;
}

TEST(ListerColumns, DownTheColumns) {
  ScratchTree tree;
  // 30 characters and a space: two columns of 40 in 80.
  const std::vector<std::string> n = five_names(tree, 30);
  // The padding is 40 - 30 = 10. Five names in two columns need three rows, which puts the fourth
  // name beside the first.
  const std::string gap(10, ' ');
  const ListerRun run = run_in(tree, {"-C"});
  EXPECT_EQ(run.out, n[0] + gap + n[3] + "\n" + n[1] + gap + n[4] + "\n" + n[2] + "\n");
}

TEST(ListerColumns, AcrossTheRows) {
  ScratchTree tree;
  // 20 characters and a space: three columns of 27.
  const std::vector<std::string> n = five_names(tree, 20);
  const std::string gap(7, ' ');
  const ListerRun run = run_in(tree, {"-x"});
  // A full row ends right after its last name, while the short last row keeps the padding (27 - 20
  // = 7) behind its last name.
  EXPECT_EQ(run.out, n[0] + gap + n[1] + gap + n[2] + "\n" + n[3] + gap + n[4] + gap + "\n");
}

TEST(ListerColumns, TooNarrowForTwoColumnsFallsBackToOneNameALine) {
  ScratchTree tree;
  tree.directory("d");
  // With its space each name takes 41 columns, so two would need 82 of the 80. Entries of an
  // operand directory are printed without its path, hence the substr(2) below.
  const std::string first = "d/" + named('w', 40, 1);
  const std::string second = "d/" + named('w', 40, 2);
  tree.file(first);
  tree.file(second);
  const std::string expected = first.substr(2) + "\n" + second.substr(2) + "\n";
  EXPECT_EQ(run_in(tree, {"-C", "d"}).out, expected);
  EXPECT_EQ(run_in(tree, {"-x", "d"}).out, expected);
  // After the fallback the block counts remain, but there is no total line, just as in plain
  // single column output.
  EXPECT_EQ(run_in(tree, {"-Cs", "d"}).out,
            "0 " + first.substr(2) + "\n0 " + second.substr(2) + "\n");
}

TEST(ListerColumns, BlockCountsAndTotals) {
  ScratchTree tree;
  tree.directory("d");
  tree.file_with("d/f1", "x");  // one byte in one 4 KiB block: 8 sectors
  tree.file("d/f2");
  // st_blocks counts units of 512 bytes and the lister prints units of 1024, so 8 becomes the 4
  // expected below. Other block sizes would change every number here.
  if (tree.status("d/f1").st_blocks != 8) GTEST_SKIP() << "file system does not use 4 KiB blocks";
  EXPECT_EQ(run_in(tree, {"-s", "d"}).out, "4 f1\n0 f2\n");  // single column: no total
  EXPECT_EQ(run_in(tree, {"-Cs", "d"}).out, "total 4\n4 f1 0 f2\n");
  // The widest entry, "4 f1", and its space make columns of 5, and across output pads the last
  // name too: "0 f2" is followed by one space.
  EXPECT_EQ(run_in(tree, {"-xs", "d"}).out, "total 4\n4 f1 0 f2 \n");
  EXPECT_EQ(run_in(tree, {"-ms", "d"}).out, "4 f1, 0 f2\n");
  EXPECT_EQ(run_in(tree, {"-Cs", "d/f1", "d/f2"}).out, "4 d/f1 0 d/f2\n");  // operands: no total
}

TEST(ListerStream, CommasBetweenNamesAndLineBreaks) {
  ScratchTree tree;
  tree.file("a");
  tree.file("b");
  tree.file("c");
  EXPECT_EQ(run_in(tree, {"-m"}).out, "a, b, c\n");

  ScratchTree wide;
  // At a break the comma stays on its line and the newline takes the place of the space.
  const std::vector<std::string> n = five_names(wide, 18);
  // Four names and their separators take 78 columns; a fifth would reach 80.
  EXPECT_EQ(run_in(wide, {"-m"}).out,
            n[0] + ", " + n[1] + ", " + n[2] + ", " + n[3] + ",\n" + n[4] + "\n");
}

TEST(ListerMarkers, TypeIndicatorAndSlash) {
  ScratchTree tree;
  tree.directory("dir");
  // Mode 0711 has execute bits set, which is what earns the "*" under -F.
  tree.file("exec", 0, 0711);
  tree.file("plain");
  tree.symlink("link", "plain");
  ASSERT_EQ(mkfifo(tree.path("fifo").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", tree.path("sock").c_str());
  // bind creates the socket's file, and the file stays after the descriptor is closed.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(sock);

  EXPECT_EQ(run_in(tree, {"-F"}).out, "dir/\nexec*\nfifo|\nlink@\nplain\nsock=\n");
  EXPECT_EQ(run_in(tree, {"-p"}).out, "dir/\nexec\nfifo\nlink\nplain\nsock\n");
  // With both flags given, -F keeps its full set of markers and is not narrowed to the slash of
  // -p.
  EXPECT_EQ(run_in(tree, {"-Fp"}).out, run_in(tree, {"-F"}).out);
  // The marker counts in the column width: 5 + 1 + 1 gives 11 columns of 7.
  EXPECT_EQ(run_in(tree, {"-Cp"}).out, "dir/   exec   fifo   link   plain  sock\n");
}

TEST(ListerNames, NonprintableBytes) {
  ScratchTree tree;
  // The literal is split because a hex escape takes every hex digit that follows: "\x01b" would be
  // the single byte 0x1b.
  const std::string odd =
      "a\x01"
      "b\xe9";
  tree.file(odd);
  EXPECT_EQ(run_in(tree, {}).out, odd + "\n");  // not a terminal: unchanged
  // Each byte that does not print becomes one "?", so the name keeps its length of four.
  EXPECT_EQ(run_in(tree, {"-q"}).out, "a?b?\n");
  EXPECT_EQ(run_in(tree, {"-mq"}).out, "a?b?\n");
}

TEST(ListerNames, InodeNumbers) {
  ScratchTree tree;
  tree.file("a");
  tree.file("b");
  const ino_t a = tree.status("a").st_ino;
  const ino_t b = tree.status("b").st_ino;
  // The column is as wide as the longer of the two numbers, and the shorter one is padded on the
  // left.
  const int width = static_cast<int>(std::to_string(std::max(a, b)).size());
  EXPECT_EQ(run_in(tree, {"-i"}).out, right(a, width) + " a\n" + right(b, width) + " b\n");
}

class ListerTerminal : public ::testing::Test {
 protected:
  // Runs the lister as if on a terminal, which makes columns the default form. A null columns
  // leaves the width to the window, and a window of 0 stands for a terminal that reports no size.
  ListerRun run(const char* columns, unsigned short window, std::vector<std::string> args = {}) {
    RunSettings settings;
    settings.directory = tree.root();
    settings.terminal = true;
    settings.columns = columns;
    settings.window_columns = window;
    return run_lister(args, settings);
  }
  ScratchTree tree;
};

TEST_F(ListerTerminal, WidthFromColumnsOrWindowAndNamesMadePrintable) {
  // 15 characters and a space: two columns of 20 in 40, five of 16 in 80.
  const std::vector<std::string> n = five_names(tree, 15);
  // Columns of 20 leave 5 spaces after a name of 15, and five names fill three rows.
  const std::string two_columns =
      n[0] + "     " + n[3] + "\n" + n[1] + "     " + n[4] + "\n" + n[2] + "\n";
  const std::string one_row = n[0] + " " + n[1] + " " + n[2] + " " + n[3] + " " + n[4] + "\n";
  EXPECT_EQ(run("40", 100).out, two_columns);  // COLUMNS wins over the window
  EXPECT_EQ(run(nullptr, 40).out, two_columns);
  EXPECT_EQ(run(nullptr, 0).out, one_row);  // no window size: 80
  // A COLUMNS of 0 is still obeyed: the output falls to one name a line instead of using the
  // window's 40.
  EXPECT_EQ(run("0", 40).out, n[0] + "\n" + n[1] + "\n" + n[2] + "\n" + n[3] + "\n" + n[4] + "\n");
  // -1 wins over the columns a terminal would get. The first 16 characters are one name of 15 and
  // its newline.
  EXPECT_EQ(run("40", 100, {"-1"}).out.substr(0, 16), n[0] + "\n");
  // On a terminal the control byte is replaced without -q being given.
  tree.file("z\x02");
  EXPECT_EQ(run("80", 0, {"-1", "z\x02"}).out, "z?\n");
}

class ListerLong : public ::testing::Test {
 protected:
  UtcZone utc;
  ScratchTree tree;
};

TEST_F(ListerLong, ListOptionsOfTheListCommand) {
  tree.file(".hidden");
  tree.file("b", 12345);
  tree.file("a", 10);
  tree.directory("d");
  tree.file("d/x");
  // Creating "d/x" changed the directory's modification time, so the fixed time has to be set
  // afterwards.
  tree.set_times("d", old_time, old_time);
  tree.symlink("link", "a");
  const struct stat d = tree.status("d");
  // The size column is five wide because of 12345. A directory size of six digits would widen it
  // and break each expected line.
  ASSERT_LT(d.st_size, 100000);
  // The total covers every entry shown, ".hidden" included. It is a sum of 512-byte units, halved
  // and rounded up for printing: 9 units would give 5.
  const long long blocks = tree.status(".hidden").st_blocks + tree.status("a").st_blocks +
                           tree.status("b").st_blocks + d.st_blocks + tree.status("link").st_blocks;
  const ListerRun run = run_in(tree, {"-lgA"});
  EXPECT_EQ(run.out, "total " + std::to_string((blocks + 1) / 2) + "\n" +
                         "-rw-r--r--  1 root  root      0 Jan  2  2020 .hidden\n"
                         "-rw-r--r--  1 root  root     10 Jan  2  2020 a\n"
                         "-rw-r--r--  1 root  root  12345 Jan  2  2020 b\n"
                         "drwxr-xr-x  2 root  root  " +
                         right(d.st_size, 5) +
                         " Jan  2  2020 d\n"
                         "lrwxrwxrwx  1 root  root      1 Jan  2  2020 link -> a\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST_F(ListerLong, EmptyFileAndBlockTotals) {
  tree.directory("one");
  tree.file("one/empty");
  EXPECT_EQ(run_in(tree, {"-l", "one"}).out,
            "total 0\n-rw-r--r--  1 root  root  0 Jan  2  2020 empty\n");
  tree.directory("blocks");
  tree.file_with("blocks/byte", "x");
  // From here on the expected counts need the one byte to occupy 4 KiB, that is 8 units of 512
  // bytes, printed as 4.
  if (tree.status("blocks/byte").st_blocks != 8) GTEST_SKIP() << "not 4 KiB blocks";
  EXPECT_EQ(run_in(tree, {"-ls", "blocks"}).out,
            "total 4\n4 -rw-r--r--  1 root  root  1 Jan  2  2020 byte\n");
  EXPECT_EQ(run_in(tree, {"-l", "blocks/byte"}).out,  // operands: no total line
            "-rw-r--r--  1 root  root  1 Jan  2  2020 blocks/byte\n");
}

TEST_F(ListerLong, DeviceNumbersAndSizeColumn) {
  // Making a device node needs privileges; without them the assertion ends the test here.
  ASSERT_EQ(mknod(tree.path("cdev").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  // mknod stamps the node with the current time, which would print as hours and minutes instead of
  // the year.
  tree.set_times("cdev", old_time, old_time);
  tree.file("file", 1234);
  // Major and minor take three places each and ", " takes two, so the device form is 8 wide and
  // the size 1234 is padded to the same 8.
  EXPECT_EQ(run_in(tree, {"-l"}).out,
            "total 0\n"
            "crw-r--r--  1 root  root    1,   3 Jan  2  2020 cdev\n"
            "-rw-r--r--  1 root  root      1234 Jan  2  2020 file\n");
  // Sizes wider than the device form push it right.
  tree.file("file", 1234567890);
  EXPECT_EQ(run_in(tree, {"-l"}).out,
            "total 0\n"
            "crw-r--r--  1 root  root    1,   3 Jan  2  2020 cdev\n"
            "-rw-r--r--  1 root  root    1234567890 Jan  2  2020 file\n");
  // Major and minor numbers beyond 255 keep their value.
  ASSERT_EQ(mknod(tree.path("wide").c_str(), S_IFBLK | 0600, makedev(259, 300)), 0);
  tree.set_times("wide", old_time, old_time);
  EXPECT_EQ(run_in(tree, {"-l", "wide"}).out,
            "brw-------  1 root  root  259, 300 Jan  2  2020 wide\n");
}

TEST_F(ListerLong, OwnerTexts) {
  tree.file("known");
  tree.file("unknown");
  tree.owner("known", 1000, 100);
  tree.owner("unknown", 3999999, 3999998);  // in no database
  // -n gives the long form by itself, with numbers even for known owners. Both columns are 7 wide,
  // from 3999999, so 1000 is followed by 3 spaces of padding and 2 of separation.
  EXPECT_EQ(run_in(tree, {"-n"}).out,
            "total 0\n"
            "-rw-r--r--  1 1000     100      0 Jan  2  2020 known\n"
            "-rw-r--r--  1 3999999  3999998  0 Jan  2  2020 unknown\n");
  // An id without a name in the databases is printed as its number, even without -n.
  EXPECT_EQ(run_in(tree, {"-l", "unknown"}).out,
            "-rw-r--r--  1 3999999  3999998  0 Jan  2  2020 unknown\n");
  tree.owner("known", 0, 0);
  EXPECT_EQ(run_in(tree, {"-l"}).out,
            "total 0\n"
            "-rw-r--r--  1 root     root     0 Jan  2  2020 known\n"
            "-rw-r--r--  1 3999999  3999998  0 Jan  2  2020 unknown\n");
}

TEST_F(ListerLong, TimesOldRecentFutureAndFull) {
  const time_t now = std::time(nullptr);
  // This is 182 days. The cases keep 120 seconds away from the limit on either side, because the
  // lister reads the clock later than this test does.
  const time_t half_year = 15724800;
  struct Case {
    time_t when;
    bool shows_year;
  };
  const Case cases[] = {
      {now - 3600, false},
      {now + 400 * 86400, false},  // the future never shows the year
      {now - half_year + 120, false},
      {now - half_year - 120, true},
      {now - 200 * 86400, true},
  };
  for (const Case& c : cases) {
    // The same file is written again in every round, so only its time differs.
    tree.file("f", 0, 0644, c.when);
    tm broken{};
    gmtime_r(&c.when, &broken);
    char year[8];
    std::strftime(year, sizeof year, "%Y", &broken);
    // Both forms are 13 characters, so the names stay aligned: "Jan  2 03:04 " against "Jan  2
    // 2020 ". The year form keeps the first 7 characters and puts a space and the year where the
    // clock time was.
    const std::string time_text = c.shows_year
                                      ? recent_time_text(c.when).substr(0, 7) + " " + year + " "
                                      : recent_time_text(c.when);
    EXPECT_EQ(run_in(tree, {"-l", "f"}).out, "-rw-r--r--  1 root  root  0 " + time_text + "f\n")
        << c.when - now;
  }
  tree.file("f", 0, 0644, old_time);
  EXPECT_EQ(run_in(tree, {"-lT", "f"}).out, "-rw-r--r--  1 root  root  0 Jan  2 03:04:05 2020 f\n");
}

TEST_F(ListerLong, TimeColumnFollowsTheTimeField) {
  tree.file("f");
  // The access time comes first, then the modification time. Forty days after January 2 is
  // February 11.
  tree.set_times("f", old_time + 86400 * 40, old_time);  // accessed 40 days later
  EXPECT_EQ(run_in(tree, {"-lu", "f"}).out, "-rw-r--r--  1 root  root  0 Feb 11  2020 f\n");
  // Of -c and -u the later one wins: -lcu shows the access time, and -luc below shows the change
  // time.
  EXPECT_EQ(run_in(tree, {"-lcu", "f"}).out, "-rw-r--r--  1 root  root  0 Feb 11  2020 f\n");
  // A file's change time cannot be set to a chosen value, so the expected text is made from what
  // the file system recorded.
  const std::string changed =
      "-rw-r--r--  1 root  root  0 " + recent_time_text(tree.status("f").st_ctime) + "f\n";
  EXPECT_EQ(run_in(tree, {"-lc", "f"}).out, changed);
  EXPECT_EQ(run_in(tree, {"-luc", "f"}).out, changed);
}

TEST_F(ListerLong, ModeLetters) {
  struct Case {
    mode_t mode;
    const char* text;
  };
  // A capital S or T means that the special bit is set without the execute bit beneath it: 04755
  // gives "rws" and 04644 gives "rwS". A file type that is not known gives "?".
  const Case cases[] = {
      {S_IFREG | 0644, "-rw-r--r-- "},  {S_IFREG | 04755, "-rwsr-xr-x "},
      {S_IFREG | 04644, "-rwSr--r-- "}, {S_IFREG | 02755, "-rwxr-sr-x "},
      {S_IFREG | 02745, "-rwxr-Sr-x "}, {S_IFDIR | 01777, "drwxrwxrwt "},
      {S_IFDIR | 01776, "drwxrwxrwT "}, {S_IFREG | 07000, "---S--S--T "},
      {S_IFBLK | 0660, "brw-rw---- "},  {S_IFCHR | 0620, "crw--w---- "},
      {S_IFLNK | 0777, "lrwxrwxrwx "},  {S_IFIFO | 0600, "prw------- "},
      {S_IFSOCK | 0755, "srwxr-xr-x "}, {0170000 | 0644, "?rw-r--r-- "},
  };
  for (const Case& c : cases) {
    // Ten letters, the space after them and the terminating null need exactly 12 bytes.
    char text[12];
    format_mode(c.mode, text);
    EXPECT_STREQ(text, c.text) << std::oct << c.mode;
  }
  tree.file("suid", 0, 04755);
  EXPECT_EQ(run_in(tree, {"-l", "suid"}).out, "-rwsr-xr-x  1 root  root  0 Jan  2  2020 suid\n");
}

TEST_F(ListerLong, ExtraColumnsAndMarkers) {
  tree.directory("d");
  tree.file("d/a");
  tree.directory("d/sub");
  tree.file("target");
  // The link text is 9 bytes long, which is the size its line shows. The lister runs in the tree's
  // root, so reading the link by its bare name "l" would not find it.
  tree.symlink("d/l", "../target");
  // Set only after everything in "d" exists, since the directory's line must show the fixed time.
  tree.set_times("d/sub", old_time, old_time);
  const struct stat sub = tree.status("d/sub");
  const std::string size = std::to_string(sub.st_size);
  // The size of an empty directory depends on the file system, so the column width is taken from
  // it. The other sizes, 0 and 9, have one digit and always fit.
  const int w = static_cast<int>(size.size());
  const std::string rest = "Jan  2  2020 ";
  // Only the subdirectory is counted: the empty file and the short link are taken to occupy no
  // blocks.
  const std::string total = "total " + std::to_string((sub.st_blocks + 1) / 2) + "\n";
  // Symbolic links inside a directory are read through their directory's path.
  EXPECT_EQ(run_in(tree, {"-lF", "d"}).out,
            total + "-rw-r--r--  1 root  root  " + right(0, w) + " " + rest + "a\n" +
                "lrwxrwxrwx  1 root  root  " + right(9, w) + " " + rest + "l@ -> ../target\n" +
                "drwxr-xr-x  2 root  root  " + size + " " + rest + "sub/\n");
  EXPECT_EQ(run_in(tree, {"-lp", "d"}).out,
            total + "-rw-r--r--  1 root  root  " + right(0, w) + " " + rest + "a\n" +
                "lrwxrwxrwx  1 root  root  " + right(9, w) + " " + rest + "l -> ../target\n" +
                "drwxr-xr-x  2 root  root  " + size + " " + rest + "sub/\n");
  // -o adds a column before the size, which shows "-" for this file.
  EXPECT_EQ(run_in(tree, {"-lo", "d/a"}).out, "-rw-r--r--  1 root  root  - 0 " + rest + "d/a\n");
  const ino_t inode = tree.status("d/a").st_ino;
  EXPECT_EQ(run_in(tree, {"-li", "d/a"}).out,
            std::to_string(inode) + " -rw-r--r--  1 root  root  0 " + rest + "d/a\n");
}

// What one print call wrote to each stream, kept apart so that a test can tell where a line break
// went.
struct Captured {
  std::string out;
  std::string err;
};

// Runs a print function of the lister with standard output in memory.
template <typename Print>
Captured capture(Print print) {
  std::fflush(stdout);
  char* text = nullptr;
  size_t size = 0;
  FILE* saved = stdout;
  FILE* memory = open_memstream(&text, &size);
  // glibc lets stdout be assigned like any variable, so whatever the print function writes through
  // it lands in memory.
  stdout = memory;
  ::testing::internal::CaptureStderr();
  // An exception from here would leave stdout on the memory stream, so the print function must
  // return normally.
  print();
  Captured captured;
  captured.err = ::testing::internal::GetCapturedStderr();
  stdout = saved;
  // text and size are only valid once the memory stream is flushed or closed, so the copy comes
  // after this. The buffer belongs to the caller and is freed below.
  std::fclose(memory);
  captured.out.assign(text, size);
  std::free(text);
  return captured;
}

TEST_F(ListerLong, UnreadableLinkEndsTheLineAfterTheName) {
  tree.file("plain");
  // fts sees a regular file; asking for its target is what fails.
  char path[] = "plain";
  char* operands[] = {path, nullptr};
  // The path is relative and FTS_NOCHDIR keeps fts from changing directory, so the process itself
  // must stand where "plain" can be found.
  ASSERT_EQ(chdir(tree.root().c_str()), 0);
  FTS* walk = fts_open(operands, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
  ASSERT_NE(walk, nullptr);
  FTSENT* entry = fts_read(walk);
  ASSERT_NE(entry, nullptr);
  // The entry belongs to the walk and is gone after fts_close, so it is printed first.
  const Captured captured = capture([&] { print_link_target(entry); });
  fts_close(walk);
  // Leaves the scratch tree, so the process does not stay in a directory that is about to be
  // removed.
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(captured.out, "");
  // Reading the target of a regular file fails with EINVAL. The message starts with a line break
  // to end the line whose name is already printed.
  EXPECT_EQ(captured.err, "\nls: plain: Invalid argument\n");
}

// The time column is cut from ctime's text; the lister renders that text
// itself, so it is checked against the library's over the calendar's edges:
// one-digit days, years of fewer and more than four digits, negative years.
// ctime's buffer holds any year (asctime_r's 26 bytes would not).
TEST_F(ListerLong, TimeTextMatchesCtimeAcrossTheCalendar) {
  const time_t year_secs = 31556952;  // a mean Gregorian year
  const time_t cases[] = {
      0, 1, -1, 86399, 86400 * 9 + 3599, 951782400 /* 2000-02-29 */, 1700000000,
      2147483647, 2147483648LL, 253402300799LL /* 9999-12-31 23:59:59 */,
      253402300800LL /* 10000-01-01: too long for asctime_r */, -62135596800LL /* year 1 */,
      -62135596801LL /* year 0 */, -62167219200LL - 400 * year_secs /* a negative year */,
      -62135596800LL - 1000 * year_secs, -62135596800LL - 1100 * year_secs /* year -1100 */,
      -62135596800LL + 99 * year_secs /* year 99 */,
      67767976233316800LL /* the year 2147483647 */,
      67767998316115056LL /* a year past an int: ctime gives none */};
  for (const time_t when : cases) {
    std::string expected;
    if (const char* text = std::ctime(&when)) {
      // Skips the weekday, takes "Jan  2 " from offset 4 and 13 characters from offset 11. That
      // leaves four characters for the year, so 10000 is cut to 1000.
      expected = std::string(text + 4, 7) + std::string(text + 11, 13) + " ";
    } else {
      // The placeholder has the same 21 characters as a full time (7 + 13 + 1), so the columns
      // hold.
      expected = "??? ?? ??:??:?? ???? ";
    }
    // The options are global to the lister. Every round starts from the defaults and restores them
    // afterwards, or full_time would carry over into later tests.
    lister_options = ListerOptions{};
    lister_options.full_time = true;
    reset_display_state();
    const Captured captured = capture([when] { print_time(when); });
    lister_options = ListerOptions{};
    EXPECT_EQ(captured.out, expected) << when;
  }
}

// Five-digit and negative years as ctime writes them: a time that far ahead
// is recent (hours and minutes), one that far back shows the year's first
// four characters.
TEST_F(ListerLong, LongYearsAreCutFromCtimeText) {
  struct Case {
    time_t when;
    bool full_time;
    const char* out;
  };
  const Case cases[] = {
      {253402300800LL, false, "Jan  1 00:00 "},     // Sat Jan  1 00:00:00 10000
      {253402300800LL, true, "Jan  1 00:00:00 1000 "},
      {-99999999999LL, false, "Feb 15  -119 "},     // Thu Feb 15 14:13:21 -1199
      {-99999999999LL, true, "Feb 15 14:13:21 -119 "},
  };
  // The second pair of cases has the year -1199, cut to "-119". Without full_time it follows two
  // spaces, the usual layout of the year form.
  for (const Case& c : cases) {
    lister_options = ListerOptions{};
    lister_options.full_time = c.full_time;
    reset_display_state();
    const Captured captured = capture([&c] { print_time(c.when); });
    lister_options = ListerOptions{};
    EXPECT_EQ(captured.out, c.out) << c.when << (c.full_time ? " -T" : "");
  }
}

TEST_F(ListerLong, TimeBeyondTheCalendarKeepsTheColumns) {
  lister_options = ListerOptions{};
  // 2^62 seconds lie far beyond any year an int can hold. As a future time it takes the short
  // form, so the placeholder has that form's 13 characters.
  const Captured captured = capture([] { print_time(time_t{1} << 62); });
  lister_options = ListerOptions{};
  EXPECT_EQ(captured.out, "??? ?? ??:?? ");
}

}  // namespace
}  // namespace wharfd::ls::testing
