// ASCII restart points in files with holes: the same points as counting
// every byte, found without reading the holes.
#include "transfer/ascii_restart.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "transfer/ascii_conversion.h"

namespace wharfd::transfer {
namespace {

constexpr int64_t mib = 1 << 20;

class SparseFile {
 public:
  // `pieces`: text at an offset; the file is `size` bytes, holes elsewhere.
  SparseFile(std::initializer_list<std::pair<int64_t, std::string>> pieces, int64_t size)
      : path_(::testing::TempDir() + "/ascii_restart_" + std::to_string(::getpid())) {
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path_);
    for (const auto& [offset, text] : pieces)
      EXPECT_EQ(::pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  ~SparseFile() { std::remove(path_.c_str()); }
  int open() const { return ::open(path_.c_str(), O_RDONLY); }

  // The restart position by counting every byte, or -1 past the end.
  int64_t counted_position(int64_t offset) const {
    int fd = open();
    AsciiRestartCounter counter(offset);
    int64_t position = 0;
    char block[64 * 1024];
    ssize_t got;
    while (!counter.reached() && (got = ::read(fd, block, sizeof block)) > 0)
      position += static_cast<int64_t>(counter.consume(block, static_cast<size_t>(got)));
    ::close(fd);
    return counter.reached() ? position : -1;
  }

 private:
  std::string path_;
};

// The position found by skip_to_ascii_restart, or -1 when it refused.
int64_t found_position(int fd, int64_t offset, std::string* rest_out = nullptr) {
  std::string rest;
  if (!skip_to_ascii_restart(fd, offset, rest)) return -1;
  if (rest_out) *rest_out = rest;
  return ::lseek(fd, 0, SEEK_CUR) - static_cast<int64_t>(rest.size());
}

TEST(AsciiRestartWithHoles, SamePointsAsCountingEveryByte) {
  // Data, a hole, data, a hole to the end; line feeds on both sides.
  SparseFile file({{0, "ab\n"}, {2 * mib, "cd\nef\n"}}, 4 * mib);
  const int64_t total = 4 * mib + 3;  // every byte once, three line feeds twice
  for (int64_t offset : {int64_t{1}, int64_t{3}, int64_t{4}, int64_t{5}, int64_t{4096}, 2 * mib, 2 * mib + 1,
                         2 * mib + 3, 2 * mib + 4, 2 * mib + 5, 2 * mib + 8, 3 * mib, total - 1, total, total + 1,
                         8 * mib}) {
    int fd = file.open();
    EXPECT_EQ(found_position(fd, offset), file.counted_position(offset)) << "offset " << offset;
    ::close(fd);
  }
  // What was read past the point is handed back, and the descriptor is past it.
  int fd = file.open();
  std::string rest;
  EXPECT_EQ(found_position(fd, 2 * mib + 4, &rest), 2 * mib + 3);
  EXPECT_EQ(rest.substr(0, 3), "ef\n");
  ::close(fd);
}

TEST(AsciiRestartWithHoles, APipeIsCountedByReading) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "ab\ncd\n", 6), 6);
  ::close(ends[1]);
  std::string rest;
  ASSERT_TRUE(skip_to_ascii_restart(ends[0], 4, rest));
  EXPECT_EQ(rest, "cd\n");
  EXPECT_FALSE(skip_to_ascii_restart(ends[0], 1, rest));  // nothing left to read
  ::close(ends[0]);
}

TEST(AsciiRestartWithHoles, AHugeSparseFileCostsWhatItsDataCosts) {
  const int64_t size = int64_t{64} << 30;
  SparseFile file({{size - 3, "z\n"}}, size);
  int fd = file.open();
  auto started = std::chrono::steady_clock::now();
  std::string rest;
  EXPECT_TRUE(skip_to_ascii_restart(fd, size - 3, rest));  // just before the "z"
  EXPECT_EQ(rest.substr(0, 2), "z\n");
  EXPECT_FALSE(skip_to_ascii_restart(fd, 10, rest));        // past the end
  ::close(fd);
  fd = file.open();
  EXPECT_FALSE(skip_to_ascii_restart(fd, size + 5, rest));  // one more than the file holds
  ::close(fd);
  // Reading 64 GiB of zeros would take many seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace wharfd::transfer
