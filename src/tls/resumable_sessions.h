// The TLS sessions that this client session's connections may resume by
// session id (TLS 1.2 without tickets, as curl does it). Tickets need no
// store: their key is the client session's own (context.h). Sessions by id
// live in the memory of the process that serves the client: the pre-login
// process keeps the control connection's, hands it on at the login with the
// rest of the session's state (privsep/handover.h), and the login's process
// adds those of its data connections. No other client session's process
// ever holds them, so only this client can resume them.
//
//   install_session_store(ctx);                     // once, at start-up
//   std::string kept = sessions_for_handover(1024); // old serving process
//   adopt_handed_over_sessions(kept);               // new serving process
#pragma once

#include <cstddef>
#include <openssl/ssl.h>
#include <string>

namespace wharfd::tls {

// Makes `ctx` keep its TLS 1.2 sessions in this store and look them up here.
void install_session_store(SSL_CTX* ctx);

// The newest sessions held, encoded, in at most `budget` bytes.
std::string sessions_for_handover(size_t budget);

// Takes the sessions of sessions_for_handover into this process's store;
// anything that does not decode is dropped.
void adopt_handed_over_sessions(const std::string& encoded);

// How many sessions the store holds, and emptying it (for the tests: a
// serving process ends with its store, without freeing it).
size_t stored_session_count();
void forget_stored_sessions();

}  // namespace wharfd::tls
