// The TLS control connection after a login: the process that served the
// session before it (and did its TLS itself, control_tls.h) stays as the
// session's relay. It keeps the client's TCP socket and the SSL object for
// the rest of the session and passes plain text both ways over a socket
// pair whose other end the login's process has as its control connection;
// no TLS state ever has to move from one process to another, which is what
// lets a login hand the control connection to a new process.
//
//   client ==TLS== [relay: SSL, TCP socket] --plain-- [login's process]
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

}  // namespace wharfd::tls
