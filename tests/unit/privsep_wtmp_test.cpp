// wtmp records: the byte layout, the lock retry and the cut-back of a short
// write.
#include "privsep/wtmp.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wharfd::privsep {
namespace {

// Built with an explicit length, so zero bytes are kept and padding can be compared like any other
// content.
std::string bytes(const utmp& record, size_t offset, size_t size) {
  return std::string(reinterpret_cast<const char*>(&record) + offset, size);
}

template <typename T>
T at(const utmp& record, size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const char*>(&record) + offset, sizeof value);
  return value;
}

TEST(AuthWtmp, LoginRecordLayout) {
  timeval now{1700000000, 123456};
  utmp record = make_wtmp_record("ftp4242", "alice", "client.example.org", 4242, now);
  // Fatal if it fails, because the fixed offsets below only make sense for a record of 384 bytes.
  ASSERT_EQ(sizeof record, 384u);
  // Type 7 is USER_PROCESS, a login; the logout record in the next test has 8, DEAD_PROCESS.
  EXPECT_EQ(at<int16_t>(record, 0), 7);
  EXPECT_EQ(bytes(record, 2, 2), std::string(2, '\0'));
  EXPECT_EQ(at<int32_t>(record, 4), 4242);
  EXPECT_EQ(bytes(record, 8, 32), "ftp4242" + std::string(25, '\0'));
  EXPECT_EQ(bytes(record, 40, 4), std::string(4, '\0'));
  EXPECT_EQ(bytes(record, 44, 32), "alice" + std::string(27, '\0'));
  EXPECT_EQ(bytes(record, 76, 256), "client.example.org" + std::string(238, '\0'));
  EXPECT_EQ(bytes(record, 332, 8), std::string(8, '\0'));
  EXPECT_EQ(at<int32_t>(record, 340), 1700000000);
  EXPECT_EQ(at<int32_t>(record, 344), 123456);
  // The remaining 36 bytes complete the record: 348 + 36 = 384.
  EXPECT_EQ(bytes(record, 348, 36), std::string(36, '\0'));
}

TEST(AuthWtmp, LogoutRecordAndTruncation) {
  timeval now{1, 2};
  // An empty and a null user must both produce the logout type, and the null host must leave its
  // field zeroed. User and host are adjacent, hence one comparison of 288 bytes from offset 44.
  for (const char* user : {"", static_cast<const char*>(nullptr)}) {
    utmp logout = make_wtmp_record("ftp1", user, nullptr, 1, now);
    EXPECT_EQ(at<int16_t>(logout, 0), 8);
    EXPECT_EQ(bytes(logout, 44, 32 + 256), std::string(32 + 256, '\0'));
  }
  std::string long_user(40, 'u'), long_line(40, 'l'), long_host(300, 'h');
  utmp full = make_wtmp_record(long_line.c_str(), long_user.c_str(), long_host.c_str(), 1, now);
  // Full fields carry no terminating zero, and nothing spills over.
  EXPECT_EQ(bytes(full, 8, 32), std::string(32, 'l'));
  // The 40-character line name is cut to 32 bytes, so the field that starts right behind it at
  // offset 40 must still be zero.
  EXPECT_EQ(bytes(full, 40, 4), std::string(4, '\0'));
  EXPECT_EQ(bytes(full, 44, 32), std::string(32, 'u'));
  EXPECT_EQ(bytes(full, 76, 256), std::string(256, 'h'));
  EXPECT_EQ(at<int32_t>(full, 332), 0);
}

class WtmpFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  off_t size() const {
    struct stat st {};
    fstat(fd_, &st);
    return st.st_size;
  }

  // The process id keeps test processes running at the same time from sharing a file.
  std::string path_ = ::testing::TempDir() + "auth_wtmp_" + std::to_string(getpid());
  int fd_ = -1;
  utmp record_ = make_wtmp_record("ftp1", "alice", "host", 1, timeval{1, 0});
};

TEST_F(WtmpFileTest, AppendsWholeRecords) {
  append_wtmp_record(fd_, record_);
  append_wtmp_record(fd_, record_);
  EXPECT_EQ(size(), 768);
  // The lock is released after each record.
  EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0);
}

TEST_F(WtmpFileTest, LockedFileIsWrittenAfterOneRetry) {
  // flock locks belong to the open file: a second open of the same file
  // contends with ours as another process would.
  int holder = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  // The holder keeps its lock until after the size check, so the record has to be written although
  // the lock was never obtained, after a wait of about a second.
  append_wtmp_record(fd_, record_);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  EXPECT_EQ(size(), 384);
  close(holder);
}

TEST_F(WtmpFileTest, ShortWriteIsCutBack) {
  append_wtmp_record(fd_, record_);
  // A file-size limit 100 bytes past the end makes the next write short.
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // By default this signal would end the test process when a write meets the limit.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered, to 484 bytes; an unprivileged process could not raise a
  // lowered hard limit again.
  rlimit limit{384 + 100, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  append_wtmp_record(fd_, record_);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  // Of the second record 100 bytes fit, and they must be gone again: 484 back to 384.
  EXPECT_EQ(size(), 384);
  // With the limit lifted, the next record starts on a record boundary, giving 2 * 384 = 768.
  append_wtmp_record(fd_, record_);
  EXPECT_EQ(size(), 768);
}

}  // namespace
}  // namespace wharfd::privsep
