// How TLS joins the server's start-up (registered by main): the option
// group, the context loaded before any privilege is given up, per client
// session a fresh ticket key and the data-connection layer (in the
// session's monitor, so that every serving process of the session shares
// them), and, under implicit TLS, the relay before the greeting (in the
// pre-login process, which reads the client's bytes).
#pragma once

#include "tls/tls_settings.h"

namespace wharfd::tls {

// Loads certificate and key when TLS is configured; an unreadable or
// mismatched pair ends the process with status 1, a LOG_ERR line and, on a
// terminal, a message on standard error.
void configure_tls_or_exit();

// In the session's monitor: ticket key, security commands, data layer.
void prepare_tls_session();

// In the pre-login process: the relay of implicit TLS.
void start_implicit_tls();

}  // namespace wharfd::tls
