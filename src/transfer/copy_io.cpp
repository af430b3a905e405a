// Copy-loop I/O: non-blocking calls, one race-free wait.
#include "transfer/copy_io.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/io.h"
#include "server/session.h"
#include "server/signals.h"
#include "transfer/data_protection.h"
#include "transfer/stall_limit.h"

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

// Writes all of `data` with `write_once` (a write(2) or a send(2)).
template <typename WriteOnce>
bool write_all_ready(int fd, const char* data, size_t size, bool count_parts, WriteOnce write_once) {
  while (size > 0) {
    ssize_t n = write_once(fd, data, size);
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

// A client that drops the data connection must cost it the transfer, not
// the session: the write fails with EPIPE instead of raising SIGPIPE, whose
// work would end the process as for a lost control connection.
ssize_t send_without_signal(int socket, const char* data, size_t size) {
  return ::send(socket, data, size, MSG_NOSIGNAL);
}

// sendfile(2) takes no MSG_NOSIGNAL, so SIGPIPE is ignored for the one
// call: a dropped connection can raise it even in a call that then returns
// the bytes it sent before the failure, and an ignored signal is discarded
// as it is raised instead of reaching the session's handler.
ssize_t sendfile_without_signal(int out, int in, off_t* position, size_t size) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &previous);
  ssize_t n = ::sendfile(out, in, position, size);
  int error = errno;
  ::sigaction(SIGPIPE, &previous, nullptr);
  errno = error;
  return n;
}

// PROTECTION HOOK: the secured data socket is read and written through its
// layer (TLS records), with the same waits, limits and signal work as a
// plain one.
ssize_t read_protected(int fd, void* buffer, size_t size) {
  for (;;) {
    short wait_events = POLLIN;
    ssize_t n = data_protection()->read(buffer, size, &wait_events);
    if (n >= 0) {
      if (n > 0) note_data_moved(fd);
      after_call();
      return n;
    }
    if (errno == EAGAIN) {
      if (!wait_until_ready(fd, wait_events)) return -1;
      continue;
    }
    after_call();
    return -1;
  }
}

ssize_t write_protected_once(int, const char* data, size_t size) {
  short wait_events = POLLOUT;
  ssize_t n = data_protection()->write(data, size, &wait_events);
  // A TLS write that must first read (a key update) waits for the data to
  // go out all the same; the socket becomes writable again then too.
  return n;
}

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
  if (data_protected(fd)) return read_protected(fd, buffer, size);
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
  if (data_protected(fd)) return write_all_ready(fd, data, size, count_parts, write_protected_once);
  return write_all_ready(fd, data, size, count_parts,
                         [](int to, const char* bytes, size_t length) { return ::write(to, bytes, length); });
}

bool send_ready(int socket, const char* data, size_t size, bool count_parts) {
  if (data_protected(socket)) return write_all_ready(socket, data, size, count_parts, write_protected_once);
  return write_all_ready(socket, data, size, count_parts, send_without_signal);
}

ssize_t sendfile_ready(int out, int in, off_t* position, size_t size) {
  for (;;) {
    ssize_t n = sendfile_without_signal(out, in, position, size);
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

}  // namespace wharfd::transfer
