// The STOU name search against a fake directory.
#include "transfer/unique_name.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <vector>

namespace wharfd::transfer {
namespace {

// Creation against a fake directory: a taken name fails with EEXIST, a
// name in `refused` with EACCES, any other name is created.
struct FakeDirectory {
  std::set<std::string> taken;
  std::set<std::string> refused;
  std::vector<std::string> tried;

  int create(const std::string& name) {
    tried.push_back(name);
    if (refused.count(name)) {
      errno = EACCES;
      return -1;
    }
    if (!taken.insert(name).second) {
      errno = EEXIST;
      return -1;
    }
    return 7;
  }
  std::optional<UniqueFile> search(const std::string& path) {
    return create_unique_file(path, [this](const std::string& name) { return create(name); });
  }
};

TEST(UniqueName, FirstNumberThatCanBeCreated) {
  FakeDirectory dir;
  dir.taken = {"report", "report.1", "report.3"};
  std::optional<UniqueFile> got = dir.search("report");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "report.2");
  EXPECT_EQ(got->fd, 7);
  // The name is now taken: the next search goes past it.
  EXPECT_EQ(dir.search("report")->name, "report.4");
  EXPECT_EQ(dir.search("dir/report")->name, "dir/report.1");
}

TEST(UniqueName, OtherFailureStopsTheSearchWithItsError) {
  FakeDirectory dir;
  dir.taken = {"report.1"};
  dir.refused = {"report.2"};
  std::optional<UniqueFile> got = dir.search("report");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "report.2");
  EXPECT_EQ(got->fd, -1);
  EXPECT_EQ(got->error, EACCES);
  EXPECT_EQ(dir.tried, (std::vector<std::string>{"report.1", "report.2"}));
}

TEST(UniqueName, NoneWhenAllNinetyNineAreTaken) {
  FakeDirectory dir;
  for (int n = 1; n <= 99; n++) dir.taken.insert("report." + std::to_string(n));
  EXPECT_EQ(dir.search("report"), std::nullopt);
  EXPECT_EQ(dir.tried.size(), 99u);
  EXPECT_EQ(dir.tried.back(), "report.99");
  dir.taken.erase("report.99");
  EXPECT_EQ(dir.search("report")->name, "report.99");
}

TEST(UniqueName, DirectoryThatIsChecked) {
  EXPECT_EQ(unique_name_directory("report"), ".");
  EXPECT_EQ(unique_name_directory("dir/report"), "dir");
  EXPECT_EQ(unique_name_directory("/a/b/report"), "/a/b");
  EXPECT_EQ(unique_name_directory("/report"), "/");
}

}  // namespace
}  // namespace wharfd::transfer
