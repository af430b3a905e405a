// A BIO over a stream socket that never raises SIGPIPE: a client that drops
// a protected data connection must get the data-connection error reply, as
// on a plain one, not end the session the way a lost control connection
// does. Non-blocking sockets report "retry" as OpenSSL expects.
#pragma once

#include <openssl/bio.h>

namespace wharfd::tls {

// A BIO on `fd` that does not own it (the session closes its sockets).
BIO* new_socket_bio(int fd);

}  // namespace wharfd::tls
