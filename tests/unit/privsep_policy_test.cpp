// The user-list file reader behind /etc/ftpusers and /etc/ftpchroot.
#include "privsep/policy.h"

#include <cstdio>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace wharfd::privsep {
namespace {

class UserListTest : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }

  int listed(const std::string& content, const char* name) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    return user_listed_in(path_.c_str(), name);
  }

  std::string path_ = ::testing::TempDir() + "auth_user_list_" + std::to_string(getpid());
};

struct ListCase {
  const char* content;
  const char* name;
  int listed;
};

TEST_F(UserListTest, UserEntries) {
  const ListCase cases[] = {
      {"alice\n", "alice", 1},
      {"alice", "alice", 1},                       // no final line feed
      {"alice # leaves on friday\n", "alice", 1},
      {"alice\tnote\n", "alice", 1},
      {"alice2\n", "alice", 0},                    // a longer name does not match
      {"ali\n", "alice", 0},
      {"Alice\n", "alice", 0},                     // case-sensitive
      {" \t alice\n", "alice", 1},                 // indentation is skipped
      {"#alice\n", "alice", 0},
      {"  # alice\n", "alice", 0},
      {"\n\n   \n", "alice", 0},
      {"bob\ncarol\nalice\n", "alice", 1},
      {"alice\r\n", "alice", 0},                   // CR is neither blank nor end
      {"", "alice", 0},
  };
  for (const ListCase& c : cases) EXPECT_EQ(listed(c.content, c.name), c.listed) << '"' << c.content << '"';
}

TEST_F(UserListTest, GroupEntries) {
  // The test's own account and its primary group, from the real databases.
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  std::string name = me->pw_name;
  const group* primary = getgrgid(me->pw_gid);
  ASSERT_NE(primary, nullptr);
  std::string group_name = primary->gr_name;
  const ListCase cases[] = {
      {"@\n", name.c_str(), 1},
      {"@ everyone\n", name.c_str(), 1},
      {"@\n", "no-such-account", 1},              // a bare "@" matches any name
      {"@no-such-group-here\n", name.c_str(), 0},
      {"@no-such-group-here\n@\n", name.c_str(), 1},
      {"#@\n", name.c_str(), 0},
  };
  for (const ListCase& c : cases) EXPECT_EQ(listed(c.content, c.name), c.listed) << '"' << c.content << '"';
  EXPECT_EQ(listed("@" + group_name + "\n", name.c_str()), 1);
  EXPECT_EQ(listed("@" + group_name + ",trailing text\n", name.c_str()), 1);
  EXPECT_EQ(listed("\t@" + group_name + " # comment\n", name.c_str()), 1);
  EXPECT_EQ(listed("@" + group_name + "x\n", name.c_str()), 0);
  // An unknown account belongs to no group; later entries still count.
  EXPECT_EQ(listed("@" + group_name + "\n", "no-such-account"), 0);
  EXPECT_EQ(listed("@" + group_name + "\nno-such-account\n", "no-such-account"), 1);
}

TEST_F(UserListTest, LongLinesAreReadInPieces) {
  // 8191 characters at a time: the rest of a longer line is a line of its own.
  EXPECT_EQ(listed(std::string(8191, '#') + "alice\n", "alice"), 1);
  EXPECT_EQ(listed(std::string(8190, '#') + "alice\n", "alice"), 0);
  EXPECT_EQ(listed("alice" + std::string(9000, 'x') + "\n", "alice"), 0);
}

TEST(UserList, MissingFileListsNobody) {
  EXPECT_EQ(user_listed_in("/nonexistent/ftpusers", "root"), 0);
}

}  // namespace
}  // namespace wharfd::privsep
