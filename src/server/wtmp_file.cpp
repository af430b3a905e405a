// The wtmp file. The record layout is glibc's struct utmp, which keeps its
// 32-bit time fields on 64-bit systems so that the file stays the same.
#include "server/wtmp_file.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wharfd::server {

static_assert(sizeof(utmp) == 384, "wtmp records are 384 bytes");
static_assert(offsetof(utmp, ut_pid) == 4 && offsetof(utmp, ut_line) == 8 && offsetof(utmp, ut_id) == 40);
static_assert(offsetof(utmp, ut_user) == 44 && offsetof(utmp, ut_host) == 76 && offsetof(utmp, ut_exit) == 332);
static_assert(offsetof(utmp, ut_session) == 336 && offsetof(utmp, ut_tv) == 340 && offsetof(utmp, ut_addr_v6) == 348);
static_assert(sizeof(utmp{}.ut_tv.tv_sec) == 4 && sizeof(utmp{}.ut_line) == 32 && sizeof(utmp{}.ut_host) == 256);

namespace {

constexpr const char* wtmp_path = "/var/log/wtmp";

template <size_t N>
void copy_field(char (&field)[N], const char* text) {
  if (text != nullptr) std::strncpy(field, text, N);  // zero-padded, unterminated when full
}

// The records are written while the session ends, too: the calls below run
// no deferred signal work, so a signal arriving now waits for the next wait
// of the command loop instead of ending the session in the middle of its
// own end.
void pause(long nanoseconds) {
  timespec left{0, nanoseconds};
  while (nanosleep(&left, &left) < 0 && errno == EINTR) {
  }
}

bool lock_exclusive(int fd) {
  int result;
  do result = flock(fd, LOCK_EX | LOCK_NB);
  while (result < 0 && errno == EINTR);
  return result == 0;
}

ssize_t write_record(int fd, const utmp& record) {
  ssize_t n;
  do n = ::write(fd, &record, sizeof record);
  while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

int open_wtmp_file() { return open(wtmp_path, O_WRONLY | O_APPEND | O_CLOEXEC); }

utmp make_wtmp_record(const char* line, const char* user, const char* host, pid_t pid, const timeval& now) {
  utmp record;
  std::memset(&record, 0, sizeof record);
  record.ut_type = (user != nullptr && user[0] != '\0') ? USER_PROCESS : DEAD_PROCESS;
  record.ut_pid = pid;
  copy_field(record.ut_line, line);
  copy_field(record.ut_user, user);
  copy_field(record.ut_host, host);
  record.ut_tv.tv_sec = static_cast<int32_t>(now.tv_sec);
  record.ut_tv.tv_usec = static_cast<int32_t>(now.tv_usec);
  return record;
}

void append_wtmp_record(int fd, const utmp& record) {
  // Another session holds the lock for the few microseconds of its own
  // append: wait for it for up to a second, looking every millisecond
  // rather than sleeping the whole second at once, so that sessions which
  // log in together do not queue up a second apiece. After that the append
  // goes ahead without the lock.
  if (!lock_exclusive(fd) && errno != ENOSYS) {
    for (int tries = 0; tries < 1000; tries++) {
      pause(1000000);
      if (lock_exclusive(fd)) break;
    }
  }
  struct stat before {};
  if (fstat(fd, &before) == 0) {
    ssize_t written = write_record(fd, record);
    if (written != static_cast<ssize_t>(sizeof record)) {
      int result;
      do result = ftruncate(fd, before.st_size);
      while (result < 0 && errno == EINTR);
    }
  }
  flock(fd, LOCK_UN);
}

void write_logout_of_killed_monitor(pid_t monitor) {
  // Whether the session had logged in is not known here: a logout record
  // of a line that had no login is what init leaves for every process
  // that ends on a line, and `last` pairs it with nothing.
  const int saved_errno = errno;
  char line[20];
  std::snprintf(line, sizeof line, "ftp%d", static_cast<int>(monitor));
  timeval now{};
  gettimeofday(&now, nullptr);
  // Opened for this record alone: the listener holds no descriptor between
  // its rare uses.
  const int fd = open_wtmp_file();
  if (fd >= 0) {
    append_wtmp_record(fd, make_wtmp_record(line, "", "", monitor, now));
    close(fd);
  }
  errno = saved_errno;
}

}  // namespace wharfd::server
