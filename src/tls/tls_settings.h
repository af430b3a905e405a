// The TLS options (--tls-cert and friends) and the settings they fill. None
// of them given: TLS is off and every reply is as without this folder.
#pragma once

#include <argp.h>
#include <string>
#include <sys/types.h>

namespace wharfd::tls {

// Which logins and transfers must be protected (--tls-required).
enum class Requirement { none, logins, all };

struct TlsSettings {
  std::string certificate_file;  // PEM chain; may hold the key too
  std::string key_file;          // empty: the key is in the certificate file
  std::string ciphers;           // OpenSSL syntax; TLS_* names are TLS 1.3 suites
  Requirement required = Requirement::none;
  bool implicit = false;         // TLS from the first byte (FTPS, port 990)
  bool accept_unreused_sessions = false;  // --tls-no-reuse-check, for old clients
};

extern TlsSettings tls_settings;

// True when a certificate was given: AUTH, PBSZ and PROT are offered.
bool tls_configured();

// The option group, merged into the server's command line as an argp child.
extern const struct argp tls_option_parser;

}  // namespace wharfd::tls
