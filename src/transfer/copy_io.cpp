// Copy-loop I/O: non-blocking calls, one race-free wait.
#include "transfer/copy_io.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "server/io.h"
#include "server/session.h"
#include "server/signals.h"
#include "transfer/stall_limit.h"

namespace wharfd::transfer {

using server::session;

namespace {

// The deferred signal work after a call, keeping the call's errno.
void after_call() {
  int saved = errno;
  server::run_pending_signal_work();
  errno = saved;
}

void add_transferred(int64_t count) { session.bytes_transferred = session.bytes_transferred + count; }

}  // namespace

NonBlocking::NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
  if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
}

NonBlocking::~NonBlocking() {
  if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_);
}

bool wait_until_ready(int fd, short events) {
  if (server::wait_for_descriptor(fd, events, stall_deadline(fd))) return true;
  mark_data_stalled();
  errno = ETIMEDOUT;
  return false;
}

ssize_t read_ready(int fd, void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) {
      if (n > 0) note_data_moved(fd);
      after_call();
      return n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_until_ready(fd, POLLIN)) return -1;
      continue;
    }
    after_call();
    if (errno != EINTR) return -1;
  }
}

bool write_ready(int fd, const char* data, size_t size, bool count_parts) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      note_data_moved(fd);
      if (count_parts) add_transferred(n);
      data += n;
      size -= static_cast<size_t>(n);
      after_call();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_until_ready(fd, POLLOUT)) return false;
      continue;
    }
    if (n == 0) errno = ENOSPC;  // a file that takes nothing more
    after_call();
    if (errno != EINTR) return false;
  }
  return true;
}

ssize_t sendfile_ready(int out, int in, off_t* position, size_t size) {
  for (;;) {
    ssize_t n = ::sendfile(out, in, position, size);
    if (n >= 0) {
      if (n > 0) note_data_moved(out);
      add_transferred(n);
      after_call();
      return n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_until_ready(out, POLLOUT)) return -1;
      continue;
    }
    after_call();
    if (errno != EINTR) return -1;
  }
}

ssize_t splice_ready(int in, int out, size_t size) {
  for (;;) {
    ssize_t n = ::splice(in, nullptr, out, nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n >= 0) {
      if (n > 0) note_data_moved(in);
      after_call();
      return n;
    }
    // The pipe is empty, so "would block" means the socket has nothing yet.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_until_ready(in, POLLIN)) return -1;
      continue;
    }
    after_call();
    if (errno != EINTR) return -1;
  }
}

}  // namespace wharfd::transfer
