// The lister's option letters, sort order, comparison rules, walk, section
// headers, messages and exit status.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ls/lister_state.h"
#include "ls_support.h"

namespace wharfd::ls::testing {
namespace {

constexpr uid_t nobody = 65534;
const char usage_line[] = "usage: ls [-1ACFLRSTWacdfiklmnopqrstux] [file ...]\n";

ListerRun run_in(const ScratchTree& tree, const std::vector<std::string>& args, uid_t uid = 0) {
  RunSettings settings;
  settings.directory = tree.root();
  settings.uid = uid;
  return run_lister(args, settings);
}

TEST(ListerOptions, UnknownLetterGivesScannerMessageAndUsageOnly) {
  ScratchTree tree;
  tree.file("f");
  const ListerRun run = run_in(tree, {"-lz", "f"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, std::string("/bin/ls: invalid option -- 'z'\n") + usage_line);
  EXPECT_EQ(std::strlen(usage_line), 51u);
}

TEST(ListerOptions, FormatLettersOverrideEachOther) {
  UtcZone utc;
  ScratchTree tree;
  tree.file("a");
  tree.file("b");
  const std::string long_root =
      "total 0\n"
      "-rw-r--r--  1 root  root  0 Jan  2  2020 a\n"
      "-rw-r--r--  1 root  root  0 Jan  2  2020 b\n";
  const std::string long_numeric =
      "total 0\n"
      "-rw-r--r--  1 0  0  0 Jan  2  2020 a\n"
      "-rw-r--r--  1 0  0  0 Jan  2  2020 b\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // clang-format off
  const Case cases[] = {
      {{}, "a\nb\n"},  // not a terminal: one name a line
      {{"-l", "-1"}, "a\nb\n"},
      {{"-1", "-l"}, long_root},
      {{"-lg"}, long_root},
      {{"-lk"}, long_root},
      {{"-lW"}, long_root},      // no whiteouts on Linux file systems
      {{"-WoTk"}, "a\nb\n"},     // flags and full times only show in the long format
      {{"-C"}, "a b\n"},
      {{"-lC"}, "a b\n"},
      {{"-x"}, "a b \n"},
      {{"-m"}, "a, b\n"},
      {{"-lm"}, "a, b\n"},
      {{"-mx"}, "a b \n"},
      {{"-xm"}, "a, b\n"},
      {{"-C1"}, "a\nb\n"},
      {{"-n"}, long_numeric},
      {{"-ln"}, long_numeric},
      {{"-nl"}, long_root},      // -l after -n shows names again
      {{"-m1n"}, long_numeric},
      {{"a", "-m", "b"}, "a, b\n"},  // options after operands still count
      {{"-m", "--", "-x"}, ""},      // "--" ends the options: -x is a file name
  };
  // clang-format on
  for (const Case& c : cases) {
    const ListerRun run = run_in(tree, c.args);
    std::string label;
    for (const std::string& word : c.args) label += word + " ";
    EXPECT_EQ(run.out, c.out) << label;
    if (c.args.size() == 3 && c.args[1] == "--") {
      EXPECT_EQ(run.err, "-x: No such file or directory\n");
      EXPECT_EQ(run.status, 1);
    } else {
      EXPECT_EQ(run.err, "") << label;
      EXPECT_EQ(run.status, 0) << label;
    }
  }
}

class ListerSort : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sizes and times chosen so that name, size and time orders all differ;
    // gamma and delta tie on both size and modification time.
    tree.file("alpha", 100, 0644, old_time + 10);
    tree.file("beta", 300, 0644, old_time + 30);
    tree.file("gamma", 200, 0644, old_time + 20);
    tree.file("delta", 200, 0644, old_time + 20);
  }
  std::vector<std::string> listed(const std::vector<std::string>& args) {
    const ListerRun run = run_in(tree, args);
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
      names.push_back(run.out.substr(start, end - start));
    }
    return names;
  }
  ScratchTree tree;
};

using Names = std::vector<std::string>;

TEST_F(ListerSort, KeysDirectionsAndTieBreaks) {
  struct Case {
    std::vector<std::string> args;
    Names order;
  };
  const Case cases[] = {
      {{}, {"alpha", "beta", "delta", "gamma"}},
      {{"-r"}, {"gamma", "delta", "beta", "alpha"}},
      {{"-t"}, {"beta", "delta", "gamma", "alpha"}},   // newest first, ties by name
      {{"-tr"}, {"alpha", "gamma", "delta", "beta"}},  // exact mirror, ties reversed
      {{"-S"}, {"beta", "delta", "gamma", "alpha"}},   // largest first, ties by name
      {{"-Sr"}, {"alpha", "gamma", "delta", "beta"}},
      {{"-tS"}, {"beta", "delta", "gamma", "alpha"}},
      {{"-St"}, {"beta", "delta", "gamma", "alpha"}},
      {{"-S", "alpha", "gamma", "beta"}, {"beta", "gamma", "alpha"}},
      {{"gamma", "alpha", "beta"}, {"alpha", "beta", "gamma"}},
      {{"-f", "gamma", "alpha", "beta"}, {"gamma", "alpha", "beta"}},
      {{"-fr", "gamma", "alpha", "beta"}, {"gamma", "alpha", "beta"}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& word : c.args) label += word + " ";
    EXPECT_EQ(listed(c.args), c.order) << label;
  }
}

TEST_F(ListerSort, LastOfSizeAndTimeDecides) {
  // beta is the largest, alpha the newest: the two keys disagree.
  tree.set_times("alpha", old_time + 99, old_time + 99);
  EXPECT_EQ(listed({"-St"}), (Names{"alpha", "beta", "delta", "gamma"}));
  EXPECT_EQ(listed({"-tS"}), (Names{"beta", "delta", "gamma", "alpha"}));
}

TEST_F(ListerSort, TimeFieldFollowsLastOfAccessAndStatusChange) {
  // Access times in the opposite order of modification times.
  tree.set_times("alpha", old_time + 40, old_time + 10);
  tree.set_times("beta", old_time + 1, old_time + 30);
  tree.set_times("gamma", old_time + 3, old_time + 20);
  tree.set_times("delta", old_time + 2, old_time + 20);
  // The status-change time is the moment of the last change: make gamma's
  // clearly the latest.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(chmod(tree.path("gamma").c_str(), 0640), 0);

  EXPECT_EQ(listed({"-tu"}), (Names{"alpha", "gamma", "delta", "beta"}));
  EXPECT_EQ(listed({"-tcu"}), (Names{"alpha", "gamma", "delta", "beta"}));
  EXPECT_EQ(listed({"-tc"}).front(), "gamma");
  EXPECT_EQ(listed({"-tuc"}).front(), "gamma");
  EXPECT_EQ(listed({"-tcr"}).back(), "gamma");
}

TEST_F(ListerSort, UnsortedKeepsTheDirectoryOrder) {
  Names directory_order;
  DIR* directory = opendir(tree.root().c_str());
  ASSERT_NE(directory, nullptr);
  while (dirent* entry = readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      directory_order.push_back(entry->d_name);
    }
  }
  closedir(directory);
  EXPECT_EQ(listed({"-f"}), directory_order);
  EXPECT_EQ(listed({"-ft"}), directory_order);
}

// An entry as fts would hand it to the comparison function.
class FakeEntry {
 public:
  FakeEntry(const char* name, int info = FTS_F, short level = 1) {
    const size_t length = std::strlen(name);
    storage_ = std::make_unique<unsigned char[]>(sizeof(FTSENT) + length + 1);
    entry_ = reinterpret_cast<FTSENT*>(storage_.get());
    entry_->fts_info = static_cast<unsigned short>(info);
    entry_->fts_level = level;
    entry_->fts_statp = &status_;
    entry_->fts_namelen = static_cast<unsigned short>(length);
    std::memcpy(reinterpret_cast<char*>(entry_) + offsetof(FTSENT, fts_name), name, length + 1);
  }
  FakeEntry& mtime(time_t seconds, long nanoseconds = 0) {
    status_.st_mtim = {seconds, nanoseconds};
    return *this;
  }
  FakeEntry& atime(time_t seconds, long nanoseconds = 0) {
    status_.st_atim = {seconds, nanoseconds};
    return *this;
  }
  FakeEntry& ctime(time_t seconds, long nanoseconds = 0) {
    status_.st_ctim = {seconds, nanoseconds};
    return *this;
  }
  FakeEntry& size(off_t bytes) {
    status_.st_size = bytes;
    return *this;
  }
  const FTSENT* get() const { return entry_; }

 private:
  std::unique_ptr<unsigned char[]> storage_;
  FTSENT* entry_ = nullptr;
  struct stat status_ {};
};

int sign(int value) { return (value > 0) - (value < 0); }

int compare(const FakeEntry& a, const FakeEntry& b) {
  const FTSENT* a_entry = a.get();
  const FTSENT* b_entry = b.get();
  return sign(lister_compare(&a_entry, &b_entry));
}

TEST(ListerSortFunctions, TimesCompareSecondsThenNanosecondsThenNames) {
  struct Case {
    SortFunction forward;
    SortFunction reversed;
    FakeEntry& (FakeEntry::*set_time)(time_t, long);
  };
  const Case cases[] = {
      {sort_by_mtime, sort_by_mtime_reversed, &FakeEntry::mtime},
      {sort_by_atime, sort_by_atime_reversed, &FakeEntry::atime},
      {sort_by_ctime, sort_by_ctime_reversed, &FakeEntry::ctime},
  };
  for (const Case& c : cases) {
    FakeEntry earlier("b");
    FakeEntry later_ns("a");
    FakeEntry later_s("c");
    FakeEntry tie("d");
    (earlier.*c.set_time)(1000, 900);
    (later_ns.*c.set_time)(1000, 901);
    (later_s.*c.set_time)(1001, 0);
    (tie.*c.set_time)(1000, 900);
    EXPECT_EQ(c.forward(earlier.get(), later_ns.get()), 1);  // b later: a sorts after
    EXPECT_EQ(c.forward(later_ns.get(), earlier.get()), -1);
    EXPECT_EQ(c.forward(later_ns.get(), later_s.get()), 1);
    EXPECT_LT(c.forward(earlier.get(), tie.get()), 0);  // equal: "b" before "d"
    EXPECT_EQ(c.reversed(earlier.get(), later_ns.get()), -1);
    EXPECT_EQ(c.reversed(later_s.get(), later_ns.get()), 1);
    EXPECT_GT(c.reversed(earlier.get(), tie.get()), 0);
  }
}

TEST(ListerSortFunctions, SizesAndNames) {
  FakeEntry small("z");
  FakeEntry large("y");
  FakeEntry huge("x");
  FakeEntry same("w");
  small.size(10);
  large.size(20);
  huge.size(int64_t{1} << 40);  // beyond 32 bits
  same.size(10);
  EXPECT_EQ(sort_by_size(small.get(), large.get()), 1);
  EXPECT_EQ(sort_by_size(huge.get(), large.get()), -1);
  EXPECT_GT(sort_by_size(small.get(), same.get()), 0);  // "z" after "w"
  EXPECT_EQ(sort_by_size_reversed(small.get(), large.get()), -1);
  EXPECT_LT(sort_by_size_reversed(small.get(), same.get()), 0);
  EXPECT_LT(sort_by_name(same.get(), small.get()), 0);
  EXPECT_GT(sort_by_name_reversed(same.get(), small.get()), 0);
}

TEST(ListerCompare, ErrorsMissingStatusAndDirectoryOperands) {
  lister_options = ListerOptions{};
  lister_options.compare = sort_by_size_reversed;  // smaller first, ties reversed
  FakeEntry error("a", FTS_ERR);
  FakeEntry no_status_b("b", FTS_NS);
  FakeEntry no_status_c("c", FTS_NS);
  FakeEntry file_z("z", FTS_F);
  FakeEntry file_y("y", FTS_F);
  file_z.size(1);
  file_y.size(2);

  EXPECT_EQ(compare(error, file_z), 0);
  EXPECT_EQ(compare(file_z, error), 0);
  EXPECT_EQ(compare(no_status_b, file_z), 1);  // no status: last
  EXPECT_EQ(compare(file_z, no_status_b), -1);
  EXPECT_EQ(compare(no_status_c, no_status_b), 1);  // among themselves by name only
  EXPECT_EQ(compare(file_z, file_y), -1);           // otherwise the sort function

  FakeEntry operand_dir("a", FTS_D, 0);
  FakeEntry operand_file("z", FTS_F, 0);
  FakeEntry operand_link("y", FTS_SL, 0);
  EXPECT_EQ(compare(operand_dir, operand_file), 1);
  EXPECT_EQ(compare(operand_link, operand_dir), -1);
  FakeEntry inner_dir("a", FTS_D, 1);
  FakeEntry inner_file("z", FTS_F, 1);
  lister_options.compare = sort_by_name;
  EXPECT_EQ(compare(inner_dir, inner_file), -1);  // inside a directory: by name
  lister_options.directories_as_files = true;
  EXPECT_EQ(compare(operand_dir, operand_file), -1);
  lister_options = ListerOptions{};
}

class ListerWalk : public ::testing::Test {
 protected:
  ScratchTree tree;
};

TEST_F(ListerWalk, MissingFileThenFileThenDirectory) {
  tree.file("f");
  tree.directory("d");
  tree.file("d/inner");
  const ListerRun run = run_in(tree, {"x", "f", "d"});
  EXPECT_EQ(run.out, "f\n\nd:\ninner\n");
  EXPECT_EQ(run.err, "x: No such file or directory\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(ListerWalk, SectionHeaders) {
  tree.directory("d1");
  tree.file("d1/one");
  tree.directory("d2");
  tree.file("d2/two");
  tree.directory("empty");
  tree.file("f");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"d1", "d2"}, "d1:\none\n\nd2:\ntwo\n"},
      {{"d2", "d1"}, "d1:\none\n\nd2:\ntwo\n"},
      {{"d1", "f"}, "f\n\nd1:\none\n"},  // directories after the other operands
      {{"d1"}, "one\n"},
      {{"empty"}, ""},
      {{"-l", "empty"}, ""},  // not even a total line
      {{"empty", "d1"}, "d1:\none\n\nempty:\n"},
      {{"-f", "d2", "d1"}, "d2:\ntwo\n\nd1:\none\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& word : c.args) label += word + " ";
    const ListerRun run = run_in(tree, c.args);
    EXPECT_EQ(run.out, c.out) << label;
    EXPECT_EQ(run.status, 0) << label;
  }
}

TEST_F(ListerWalk, NoOperandsListsTheCurrentDirectoryWithoutHeader) {
  tree.file("b");
  tree.file("a");
  tree.directory("d");
  tree.file("d/inner");
  EXPECT_EQ(run_in(tree, {}).out, "a\nb\nd\n");
}

TEST_F(ListerWalk, MissingOperandsAreReportedInNameOrder) {
  tree.file("f");
  const ListerRun run = run_in(tree, {"zz", "f", "yy"});
  EXPECT_EQ(run.out, "f\n");
  EXPECT_EQ(run.err, "yy: No such file or directory\nzz: No such file or directory\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(ListerWalk, RecursionIsDepthFirstInSortedOrder) {
  tree.directory("top");
  tree.file("top/a");
  tree.file("top/z");
  tree.directory("top/sub");
  tree.file("top/sub/b");
  tree.directory("top/sub/deeper");
  tree.file("top/sub/deeper/c");
  tree.directory("top/.h");
  tree.directory("top/.h/x");
  tree.file("top/.h/x/y");
  // Run by root, names beginning with "." are shown, directories too.
  EXPECT_EQ(run_in(tree, {"-R", "top"}).out,
            ".h\na\nsub\nz\n"
            "\ntop/.h:\nx\n"
            "\ntop/.h/x:\ny\n"
            "\ntop/sub:\nb\ndeeper\n"
            "\ntop/sub/deeper:\nc\n");
  // Otherwise a hidden directory gets no section, but what lies below it does.
  RunSettings settings;
  settings.directory = tree.path("top");
  settings.uid = nobody;
  EXPECT_EQ(run_lister({"-R"}, settings).out,
            "a\nsub\nz\n"
            "\n./.h/x:\ny\n"
            "\n./sub:\nb\ndeeper\n"
            "\n./sub/deeper:\nc\n");
  // Without -R only the operand's own entries.
  EXPECT_EQ(run_in(tree, {"top"}).out, ".h\na\nsub\nz\n");
}

TEST_F(ListerWalk, DirectoriesAsFilesNeverRecurse) {
  tree.directory("d");
  tree.directory("d/sub");
  tree.file("d/sub/f");
  for (const char* option : {"-d", "-dR", "-Rd"}) {
    const ListerRun run = run_in(tree, {option, "d"});
    EXPECT_EQ(run.out, "d\n") << option;
  }
  EXPECT_EQ(run_in(tree, {"-d", "d", "d/sub"}).out, "d\nd/sub\n");
}

TEST_F(ListerWalk, SymbolicLinkOperandToDirectory) {
  UtcZone utc;
  tree.directory("d");
  tree.file("d/inner");
  tree.symlink("sl", "d");
  EXPECT_EQ(run_in(tree, {"sl"}).out, "inner\n");  // followed: listed as a section
  EXPECT_EQ(run_in(tree, {"-F", "sl"}).out, "sl@\n");
  EXPECT_EQ(run_in(tree, {"-d", "sl"}).out, "sl\n");
  EXPECT_EQ(run_in(tree, {"-l", "sl"}).out, "lrwxrwxrwx  1 root  root  1 Jan  2  2020 sl -> d\n");
  EXPECT_EQ(run_in(tree, {"-lL", "sl"}).out,
            "total 0\n-rw-r--r--  1 root  root  0 Jan  2  2020 inner\n");
}

TEST_F(ListerWalk, LogicalWalkFollowsLinksAndReportsCycles) {
  tree.directory("r");
  tree.directory("r/s");
  tree.symlink("r/s/loop", "..");
  tree.file("target", 7);
  tree.symlink("r/lf", "../target");
  const ListerRun run = run_in(tree, {"-LR", "r"});
  EXPECT_EQ(run.out, "lf\ns\n\nr/s:\nloop\n");
  EXPECT_EQ(run.err, "loop: directory causes a cycle");  // no line end
  EXPECT_EQ(run.status, 0);
  // The link holds 9 bytes, its target 7: with -L the target's size counts.
  tree.directory("sizes");
  tree.file("sizes/eight", 8);
  tree.symlink("sizes/lf", "../target");
  EXPECT_EQ(run_in(tree, {"-S", "sizes"}).out, "lf\neight\n");
  EXPECT_EQ(run_in(tree, {"-LS", "sizes"}).out, "eight\nlf\n");
}

TEST_F(ListerWalk, UnreadableDirectoryGetsHeaderThenMessage) {
  tree.file("f");
  tree.directory("locked", 0);
  const ListerRun run = run_in(tree, {"f", "locked"}, nobody);
  EXPECT_EQ(run.out, "f\n\nlocked:\n");
  EXPECT_EQ(run.err, "locked: Permission denied\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(ListerWalk, UnreadableSubdirectoryDuringRecursion) {
  tree.directory("top");
  tree.directory("top/locked", 0);
  tree.file("top/f");
  const ListerRun run = run_in(tree, {"-R", "top"}, nobody);
  EXPECT_EQ(run.out, "f\nlocked\n\ntop/locked:\n");
  EXPECT_EQ(run.err, "locked: Permission denied\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(ListerWalk, EntryWithoutStatusInsideDirectory) {
  // A name that cannot be looked at (its directory is readable but not
  // searchable) is reported and left out, and the run fails.
  tree.directory("noexec", 0644);
  tree.file("noexec/f");
  const ListerRun run = run_in(tree, {"-l", "noexec"}, nobody);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "f: Permission denied\n");
  EXPECT_EQ(run.status, 1);
  // Names alone need no status: listed.
  EXPECT_EQ(run_in(tree, {"noexec"}, nobody).out, "f\n");
}

TEST_F(ListerWalk, OpenFailureIsReportedWithoutLineEnd) {
  const ListerRun run = run_in(tree, {""});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, ": fts_open: No such file or directory");
  EXPECT_EQ(run.status, 1);
}

TEST_F(ListerWalk, DotEntries) {
  tree.file(".h");
  tree.file("a");
  tree.directory("d");
  tree.file("d/.only");
  EXPECT_EQ(run_in(tree, {}).out, ".h\na\nd\n");  // real uid 0 sees them by default
  EXPECT_EQ(run_in(tree, {}, nobody).out, "a\nd\n");
  EXPECT_EQ(run_in(tree, {"-A"}, nobody).out, ".h\na\nd\n");
  EXPECT_EQ(run_in(tree, {"-a"}, nobody).out, ".\n..\n.h\na\nd\n");
  EXPECT_EQ(run_in(tree, {".h", "a"}, nobody).out, ".h\na\n");  // operands always
  // The default follows who started the server, not who lists: a session
  // started by root lists them after dropping to an account.
  RunSettings dropped;
  dropped.directory = tree.root();
  dropped.uid = nobody;
  dropped.started_as_root = true;
  EXPECT_EQ(run_lister({}, dropped).out, ".h\na\nd\n");
  // A directory of hidden names alone prints nothing, not even "total".
  const ListerRun hidden_only = run_in(tree, {"-l", "d"}, nobody);
  EXPECT_EQ(hidden_only.out, "");
  EXPECT_EQ(hidden_only.status, 0);
}

TEST(ListerRuns, NeedsNothingOutsideAChangedRoot) {
  UtcZone utc;
  ScratchTree tree;
  tree.directory("pub");
  tree.file("pub/readme", 42);
  tree.symlink("pub/latest", "readme");
  RunSettings settings;
  settings.directory = tree.root();
  settings.change_root = true;
  const ListerRun run = run_lister({"-lgA", "pub"}, settings);
  // No account files in this root: owners show as numbers. (A name service
  // module that this process loaded earlier, such as nss-systemd, may still
  // name uid 0 from memory; that is all it can name.)
  const std::string numeric =
      "total 0\n"
      "lrwxrwxrwx  1 0  0   6 Jan  2  2020 latest -> readme\n"
      "-rw-r--r--  1 0  0  42 Jan  2  2020 readme\n";
  const std::string synthesized =
      "total 0\n"
      "lrwxrwxrwx  1 root  root   6 Jan  2  2020 latest -> readme\n"
      "-rw-r--r--  1 root  root  42 Jan  2  2020 readme\n";
  EXPECT_TRUE(run.out == numeric || run.out == synthesized) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST(ListerRuns, RepeatedCallsStartFromCleanState) {
  ScratchTree tree;
  tree.file("f");
  tree.file("g");
  EXPECT_EQ(run_lister_here({"-z"}, tree.root()).status, 1);
  const ListerRun long_run = run_lister_here({"-ln", "f"}, tree.root());
  EXPECT_EQ(long_run.out.substr(0, 17), "-rw-r--r--  1 0  ");
  const ListerRun plain = run_lister_here({"f", "g"}, tree.root());
  EXPECT_EQ(plain.out, "f\ng\n");
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(run_lister_here({"-m", "g", "f"}, tree.root()).out, "f, g\n");
}

TEST(ListerRuns, MessagesShareThePipeWithTheListing) {
  ScratchTree tree;
  tree.file("f");
  RunSettings settings;
  settings.directory = tree.root();
  settings.merge_streams = true;
  const ListerRun run = run_lister({"f", "missing"}, settings);
  // Standard error is unbuffered, standard output is flushed at the end.
  EXPECT_EQ(run.out, "missing: No such file or directory\nf\n");
  EXPECT_EQ(run.status, 1);
}

// A directory's contents that are not walked into get their status from the
// lister's own batched lookups; with -R, fts stats them itself. In a
// directory without subdirectories both must give the same bytes, for every
// sort and every kind of entry, and for a list long enough to be split among
// several threads.
TEST(ListerBatchedStatus, ListsAsFtsDoes) {
  UtcZone utc;
  ScratchTree tree;
  tree.directory("big");
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "big/e" + std::to_string((i * 7919) % 5000);
    const time_t when = old_time + (i % 97) * 3600;
    switch (i % 5) {
      case 0:
        tree.symlink(name, i % 2 ? "nowhere" : "e1", when);
        break;
      case 1:
        ASSERT_EQ(mkfifo(tree.path(name).c_str(), 0640), 0);
        break;
      default:
        tree.file(name, i % 13, 0600 + (i % 3) * 011, when);
    }
  }
  tree.file("big/.hidden", 3);
  for (const char* letters : {"-lgA", "-lt", "-ltr", "-lS", "-lSr", "-lf", "-lL", "-lis", "-lu",
                              "-lca", "-lr"}) {
    const ListerRun batched = run_in(tree, {letters, "big"});
    const ListerRun walked = run_in(tree, {std::string(letters) + "R", "big"});
    EXPECT_EQ(batched.status, walked.status) << letters;
    EXPECT_EQ(batched.err, walked.err) << letters;
    EXPECT_TRUE(batched.out == walked.out) << letters;
    EXPECT_GT(batched.out.size(), 5000u * 40) << letters;
  }
  // Entries that cannot be looked up are reported alike, as another user.
  ASSERT_EQ(chmod(tree.path("big").c_str(), 0644), 0);
  const ListerRun batched = run_in(tree, {"-l", "big"}, nobody);
  const ListerRun walked = run_in(tree, {"-lR", "big"}, nobody);
  EXPECT_EQ(batched.status, 1);
  EXPECT_TRUE(batched.err == walked.err);
  EXPECT_NE(batched.err.find("e4999: Permission denied\n"), std::string::npos);
  EXPECT_EQ(batched.out, walked.out);
  ASSERT_EQ(chmod(tree.path("big").c_str(), 0755), 0);
}

}  // namespace
}  // namespace wharfd::ls::testing
