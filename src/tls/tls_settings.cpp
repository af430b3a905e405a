// The TLS option group of the command line.
#include "tls/tls_settings.h"

#include <strings.h>

namespace wharfd::tls {

// Parses the TLS command-line options through argp into one shared settings object. Each option
// only stores its value as it is met; whether the combination makes sense is judged once, when
// argp reports the end of parsing. TLS counts as configured exactly when the certificate path is
// non-empty.
TlsSettings tls_settings;

bool tls_configured() { return !tls_settings.certificate_file.empty(); }

namespace {

// Values start above the character range, so argp gives these options no short form; the rest
// count up from the first, making key_private_key 0x1502.
enum : int {
  key_certificate = 0x1501,
  key_private_key,
  key_required,
  key_ciphers,
  key_implicit,
  key_no_reuse_check,
};

// The empty last entry ends the table for argp.
const struct argp_option tls_option_table[] = {
    {nullptr, 0, nullptr, 0, "TLS (FTPS, RFC 4217):", 4},
    {"tls-cert", key_certificate, "FILE", 0, "PEM certificate chain; turns TLS on", 4},
    {"tls-key", key_private_key, "FILE", 0, "PEM private key (default: in the certificate file)", 4},
    {"tls-required", key_required, "WHAT", 0, "logins: named accounts must use AUTH TLS; all: every login and transfer", 4},
    {"tls-ciphers", key_ciphers, "LIST", 0, "OpenSSL cipher list (TLS_* names: TLS 1.3 suites)", 4},
    {"tls-implicit", key_implicit, nullptr, 0, "TLS from the first byte (daemon port 990)", 4},
    {"tls-no-reuse-check", key_no_reuse_check, nullptr, 0,
     "accept data connections that do not resume the control connection's TLS session", 4},
    {},
};

error_t parse_tls_option(int key, char* arg, struct argp_state* state) {
  switch (key) {
    case key_certificate: tls_settings.certificate_file = arg; break;
    case key_private_key: tls_settings.key_file = arg; break;
    case key_ciphers: tls_settings.ciphers = arg; break;
    case key_implicit: tls_settings.implicit = true; break;
    case key_no_reuse_check: tls_settings.accept_unreused_sessions = true; break;
    // Matched without regard to case, so "ALL" works; argp_error reports any other word.
    case key_required:
      if (strcasecmp(arg, "logins") == 0)
        tls_settings.required = Requirement::logins;
      else if (strcasecmp(arg, "all") == 0)
        tls_settings.required = Requirement::all;
      else
        argp_error(state, "bad value for --tls-required (logins or all)");
      break;
    // Checked here because options come in any order: --tls-key may precede --tls-cert.
    case ARGP_KEY_END:
      if (!tls_configured() && (tls_settings.required != Requirement::none || tls_settings.implicit ||
                                !tls_settings.key_file.empty()))
        argp_error(state, "TLS options need --tls-cert");
      break;
    // Tells argp this parser did not handle the key, leaving it to others.
    default: return ARGP_ERR_UNKNOWN;
  }
  return 0;
}

}  // namespace

const struct argp tls_option_parser = {tls_option_table, parse_tls_option, nullptr, nullptr,
                                       nullptr,          nullptr,          nullptr};

}  // namespace wharfd::tls
