// Descriptor I/O of the copy loops. While a loop runs, its data socket (or
// listing pipe) is non-blocking and the loop waits only in ppoll, entered
// with the session's asynchronous signals held back from the moment their
// flags are checked: a STAT or ABOR that arrives just before the wait
// interrupts it, instead of waiting there until more data moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace wharfd::transfer {

// Makes a descriptor non-blocking for the lifetime of the guard.
class NonBlocking {
 public:
  explicit NonBlocking(int fd);
  ~NonBlocking();
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  int fd_;
  int flags_;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or a signal
// comes, then runs the deferred signal work (which may throw
// TransferAborted). False, with errno ETIMEDOUT, when `fd` is the watched
// data connection and its stall limit passed (stall_limit.h); the calls
// below then fail with that error.
bool wait_until_ready(int fd, short events);

// One read, waiting while nothing is there: > 0 bytes, 0 at the end, -1 on
// error (errno set).
ssize_t read_ready(int fd, void* buffer, size_t size);

// Writes all of `data`, waiting while the descriptor takes nothing; a part
// taken is never an error. With `count_parts` each part is added to
// `session.bytes_transferred` as it goes. False on error (errno set).
bool write_ready(int fd, const char* data, size_t size, bool count_parts);

// write_ready for the data socket. A client that has dropped the connection
// makes it fail (EPIPE, ECONNRESET) without raising SIGPIPE: that signal
// stands for a lost control connection and ends the session.
bool send_ready(int socket, const char* data, size_t size, bool count_parts);

// One sendfile step from `*position`, waiting while the socket takes
// nothing; what it sends is added to `session.bytes_transferred`. > 0 bytes,
// 0 at the end of the file, -1 on error (errno set). Like send_ready, a
// dropped connection is an error here, not a SIGPIPE.
ssize_t sendfile_ready(int out, int in, off_t* position, size_t size);

}  // namespace wharfd::transfer
