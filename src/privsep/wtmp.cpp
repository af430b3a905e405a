// The session's wtmp writer: the records as server/wtmp_file.h makes and
// appends them, on a descriptor kept from the first record on.
#include "privsep/wtmp.h"

#include <cerrno>
#include <sys/time.h>
#include <unistd.h>

namespace wharfd::privsep {

namespace {

// Opened at the first record and kept for the life of the process.
int wtmp_fd = -1;

}  // namespace

void write_wtmp_record(const char* line, const char* user, const char* host) {
  const int saved_errno = errno;
  timeval now{};
  gettimeofday(&now, nullptr);
  const utmp record = make_wtmp_record(line, user, host, getpid(), now);
  if (wtmp_fd < 0) wtmp_fd = server::open_wtmp_file();
  if (wtmp_fd >= 0) append_wtmp_record(wtmp_fd, record);
  errno = saved_errno;
}

}  // namespace wharfd::privsep
