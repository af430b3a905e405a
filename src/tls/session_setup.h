// How TLS joins the server's start-up (registered by main): the option
// group, the context loaded before any privilege is given up, and per
// client session a fresh ticket key, the data-connection layer and, under
// implicit TLS, the relay before the greeting.
#pragma once

#include "server/startup.h"
#include "tls/tls_settings.h"

namespace wharfd::tls {

// Loads certificate and key when TLS is configured; an unreadable or
// mismatched pair ends the process with status 1, a LOG_ERR line and, on a
// terminal, a message on standard error.
void configure_tls_or_exit();

// In the session's process: ticket key, hooks, implicit relay.
void start_tls_session();

inline constexpr server::StartupExtension tls_startup_extension = {&tls_option_parser, configure_tls_or_exit,
                                                                  start_tls_session};

}  // namespace wharfd::tls
