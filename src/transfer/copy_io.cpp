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
#include "transfer/data_protection.h"

namespace wharfd::transfer {

using server::session;

namespace {

// The deferred signal work after a call, keeping the call's errno.
void after_call() {
  int saved = errno;
  server::check_control_in_transfer();
  server::run_pending_signal_work();
  errno = saved;
}

void add_transferred(int64_t count) { session.bytes_transferred = session.bytes_transferred + count; }

// PROTECTION HOOK: the secured data socket is read and written through its
// layer (TLS records), with the same waits and signal work as a plain one.
ssize_t read_protected(int fd, void* buffer, size_t size) {
  for (;;) {
    short wait_events = POLLIN;
    ssize_t n = data_protection()->read(buffer, size, &wait_events);
    if (n >= 0) {
      after_call();
      return n;
    }
    if (errno == EAGAIN) {
      wait_until_ready(fd, wait_events);
      continue;
    }
    after_call();
    return -1;
  }
}

bool write_protected(int fd, const char* data, size_t size, bool count_parts) {
  while (size > 0) {
    short wait_events = POLLOUT;
    ssize_t n = data_protection()->write(data, size, &wait_events);
    if (n > 0) {
      if (count_parts) add_transferred(n);
      data += n;
      size -= static_cast<size_t>(n);
      after_call();
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      wait_until_ready(fd, wait_events);
      continue;
    }
    after_call();
    return false;
  }
  return true;
}

}  // namespace

NonBlocking::NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
  if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
}

NonBlocking::~NonBlocking() {
  if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_);
}

void wait_until_ready(int fd, short events) { server::wait_for_descriptor(fd, events); }

ssize_t read_ready(int fd, void* buffer, size_t size) {
  if (data_protected(fd)) return read_protected(fd, buffer, size);
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) {
      after_call();
      return n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_until_ready(fd, POLLIN);
      continue;
    }
    after_call();
    if (errno != EINTR) return -1;
  }
}

bool write_ready(int fd, const char* data, size_t size, bool count_parts) {
  if (data_protected(fd)) return write_protected(fd, data, size, count_parts);
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      if (count_parts) add_transferred(n);
      data += n;
      size -= static_cast<size_t>(n);
      after_call();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_until_ready(fd, POLLOUT);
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
      add_transferred(n);
      after_call();
      return n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_until_ready(out, POLLOUT);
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
      after_call();
      return n;
    }
    // The pipe is empty, so "would block" means the socket has nothing yet.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_until_ready(in, POLLIN);
      continue;
    }
    after_call();
    if (errno != EINTR) return -1;
  }
}

}  // namespace wharfd::transfer
