// The STOU name search against a fake set of existing names.
#include "transfer/unique_name.h"

#include <gtest/gtest.h>
#include <set>

namespace wharfd::transfer {
namespace {

TEST(UniqueName, FirstFreeNumberAfterTheName) {
  std::set<std::string> existing{"report", "report.1", "report.3"};
  auto exists = [&](const std::string& p) { return existing.count(p) > 0; };
  EXPECT_EQ(find_unique_name("report", exists), "report.2");
  EXPECT_EQ(find_unique_name("dir/report", exists), "dir/report.1");
}

TEST(UniqueName, NoneWhenAllNinetyNineExist) {
  int asked = 0;
  std::string last;
  auto exists = [&](const std::string& p) {
    asked++;
    last = p;
    return true;
  };
  EXPECT_EQ(find_unique_name("report", exists), std::nullopt);
  EXPECT_EQ(asked, 99);
  EXPECT_EQ(last, "report.99");
  auto all_but_last = [](const std::string& p) { return p != "report.99"; };
  EXPECT_EQ(find_unique_name("report", all_but_last), "report.99");
}

TEST(UniqueName, DirectoryThatIsChecked) {
  EXPECT_EQ(unique_name_directory("report"), ".");
  EXPECT_EQ(unique_name_directory("dir/report"), "dir");
  EXPECT_EQ(unique_name_directory("/a/b/report"), "/a/b");
  EXPECT_EQ(unique_name_directory("/report"), "/");
}

}  // namespace
}  // namespace wharfd::transfer
