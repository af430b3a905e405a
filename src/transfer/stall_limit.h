// The stall limit of --data-timeout: a data connection that moves no byte
// for that many seconds fails with ETIMEDOUT, so the transfer ends with a
// 426 reply and the session goes on. Off (no limit) when the option is 0.
//
// `open_data_connection` watches the connection it hands out (and bounds
// the wait for it to be made); `close_data_connection` stops watching. The
// copy loops' waits ask `stall_deadline` and report each byte count moved
// with `note_data_moved`:
//
//   if (!server::wait_for_descriptor(fd, POLLIN, stall_deadline(fd))) ... ETIMEDOUT
//   ssize_t n = read(fd, ...); if (n > 0) note_data_moved(fd);
#pragma once

#include <ctime>

namespace wharfd::transfer {

// A deadline for making a data connection (the passive accept, the active
// connect), or none without a limit; the pointer stays valid until the next
// call.
const timespec* connection_deadline();

// From now on `fd` must move a byte within the limit. Clears "stalled".
void watch_data_connection(int fd);
void stop_watching_data_connection();

// The wait's deadline when `fd` is the watched connection and a limit is
// set, otherwise none.
const timespec* stall_deadline(int fd);
// Bytes moved on `fd`: its deadline moves on.
void note_data_moved(int fd);

// Records that the watched connection hit the limit; true until the next
// connection is watched. Lets a caller tell the limit from a system time-out.
void mark_data_stalled();
bool data_stalled();

}  // namespace wharfd::transfer
