// TLS on the control connection before a login, in the pre-login serving
// process itself: AUTH TLS (or implicit TLS) puts an SSL object between the
// control buffers and the client's socket, so that no process is forked for
// it and every command before the login reaches the command loop directly.
// The login's process is given a plain connection instead: at the hand-over
// this process makes a socket pair, hands one end on as the control
// connection and becomes the relay of the session (control_relay.h) with
// the SSL object it already holds.
#pragma once

namespace wharfd::tls {

// Puts TLS on the control connection (descriptors 0 and 1, the client's
// socket); the handshake runs with the first read or write. `announce` (may
// be nullptr) runs once the SSL object exists, still in clear text: the 234
// reply. Input read before this point is dropped (it came before the
// handshake and is not to be trusted). False when no SSL object could be
// made (nothing was announced; the connection is unchanged).
bool start_control_tls(void (*announce)());

// The descriptor to hand on as the control connection at a login: 0 when
// the control connection has no TLS here; otherwise the plain end of a new
// socket pair, whose other end the relay keeps. -1 when no pair could be made.
int control_connection_for_handover();

// After the hand-over: with TLS here, this process becomes the session's
// relay and ends with it; without, returns at once.
void relay_after_handover();

}  // namespace wharfd::tls
