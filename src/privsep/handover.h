// What a session keeps across a login, carried from the serving process
// that ends to the one that takes over: the control connection with its
// unread input, the passive listener if one is open, and the command state
// (type, form, idle time, failure count, a pending rename, data port,
// urgent text, the TLS protection level). The old process sends it over a socket pair that the
// monitor handed it and whose other end the new process holds, so the
// monitor never holds the connection itself. The connection may be any
// stream socket (a relay's plain-text end too).
#pragma once

namespace wharfd::privsep {

// Sends the state and the descriptors over `fd`, `connection` as the
// control connection; false on failure.
bool send_session_state(int fd, int connection);
// Receives them into this process: the connection becomes descriptors 0
// and 1. False when nothing or something malformed arrived.
bool receive_session_state(int fd);

}  // namespace wharfd::privsep
