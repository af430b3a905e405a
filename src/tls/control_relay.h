// The TLS control connection lives in a relay process of its own: forked by
// the serving process when AUTH TLS succeeds (or at the start under implicit
// TLS), it keeps the client's TCP socket and the SSL object for the whole
// session and passes plain text both ways over a socket pair. The serving
// process swaps its control descriptors for the plain end and goes on
// unchanged; no TLS state ever has to move from one process to another,
// which is what lets a login hand the control connection to a new process.
//
//   client ==TLS== [relay: SSL, TCP socket] --plain-- [serving process]
#pragma once

#include <openssl/ssl.h>

namespace wharfd::tls {

// The relay loop: completes the server handshake of `ssl` (already on
// `tcp`), then copies plain text between the TLS connection and `plain`
// until both directions have ended. A client's close (close_notify or TCP
// end) reaches the serving process as the end of its input; the end of the
// serving process's output becomes close_notify and the TCP close. Returns
// the process exit status: 0 after an orderly end, 1 after a TLS or
// socket failure.
int relay_control_connection(SSL* ssl, int tcp, int plain);

// In the serving process: forks the relay for the control connection on
// descriptors 0 and 1 and makes both descriptors the plain end. Input that
// was read from the connection before this point is dropped (it came before
// the handshake and is not to be trusted). `announce` (may be nullptr) runs
// in the serving process after the fork and before the swap, on the clear
// connection: the 234 reply. False when no relay could be started (nothing
// was announced; the control connection is unchanged).
bool start_control_relay(void (*announce)());

// Gives up what the relay does not need: the identity of TlsSettings'
// relay account (when started as root), new privileges, core dumps and
// ptrace. False when a drop that was asked for did not stick.
bool drop_relay_privileges();

}  // namespace wharfd::tls
