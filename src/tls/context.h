// The one SSL_CTX of the process: certificate and key loaded at start-up,
// before any privilege is given up, and shared by the control relay and the
// data connections. Sessions resume by ticket or by id: the ticket key is
// made anew for each client session and sessions by id are kept in its own
// processes (resumable_sessions.h), so only sessions issued to that client
// session open its data connections.
#pragma once

#include <openssl/ssl.h>
#include <optional>
#include <string>

#include "tls/tls_settings.h"

namespace wharfd::tls {

// Builds the context from the settings: TLS 1.2 and 1.3 only, the cipher
// lists, certificate and key (checked to match). On failure the reason is
// returned and no context is kept.
std::optional<std::string> load_context(const TlsSettings& settings);

// The context loaded at start-up, or nullptr.
SSL_CTX* context();

// Gives the context a fresh ticket key: call once in each client session's
// own process, before anything forks from it. False when no random bytes
// could be had (the session must not go on).
bool renew_ticket_keys();

// The ciphers used when --tls-ciphers is not given (TLS 1.2; TLS 1.3 keeps
// OpenSSL's suites, all of them AEAD with forward secrecy).
inline constexpr const char* default_tls12_ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!SHA1";

// The most recent OpenSSL error as text (emptied from the queue).
std::string last_tls_error();

}  // namespace wharfd::tls
