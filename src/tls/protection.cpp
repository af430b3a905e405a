// AUTH, PBSZ and PROT with the reply codes of RFC 2228 and RFC 4217.
#include "tls/protection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <syslog.h>

#include "server/io.h"
#include "server/replies.h"
#include "server/session.h"
#include "tls/context.h"
#include "tls/control_tls.h"
#include "tls/tls_settings.h"

namespace wharfd::tls {

using server::send_reply;

// Answers AUTH, PBSZ and PROT and applies the TLS policy, with these flags as the shared state.
// The commands build on each other: AUTH, or implicit TLS setting the same flag elsewhere, opens
// the way to PBSZ, and PBSZ to PROT, so private data implies a protected control connection. The
// policy checks at the end compare the flags with the settings and send the refusal themselves; a
// caller that gets false must not reply again.
Protection protection;

namespace {

bool names_tls(const char* mechanism) {
  // TLS-C is RFC 4217's name for the same; SSL the name older clients use.
  for (const char* name : {"TLS", "TLS-C", "SSL"})
    if (strcasecmp(mechanism, name) == 0) return true;
  return false;
}

bool anonymous_name(const char* name) { return std::strcmp(name, "ftp") == 0 || std::strcmp(name, "anonymous") == 0; }

void announce_tls() { send_reply(234, "AUTH TLS successful; starting TLS negotiation."); }

}  // namespace

void auth_command(const char* mechanism) {
  if (!mechanism) {
    send_reply(501, "AUTH needs a mechanism (TLS).");
    return;
  }
  if (protection.control_secure) {
    send_reply(503, "The control connection is already protected.");
    return;
  }
  if (!names_tls(mechanism)) {
    send_reply(504, "AUTH %s not supported; use AUTH TLS.", mechanism);
    return;
  }
  if (server::session.logged_in()) {
    // TLS is done by the pre-login process, which becomes the relay at the
    // login; after it the serving process is the account's, in its root.
    send_reply(503, "AUTH must come before login.");
    return;
  }
  if (!start_control_tls(announce_tls)) {
    syslog(LOG_ERR, "TLS on the control connection: %s", last_tls_error().c_str());
    send_reply(431, "Need some unavailable resource to process security.");
    return;
  }
  protection.control_secure = true;
  // Whatever came before the handshake may have been put there by anyone
  // on the path: the transfer parameters start over at their defaults.
  server::session.transfer_type = server::transfer_type_ascii;
  server::session.transfer_form = 1;
  server::session.restart_offset = 0;
}

void pbsz_command(const char* size) {
  if (!protection.control_secure) {
    send_reply(503, "PBSZ needs a protected control connection (AUTH TLS first).");
    return;
  }
  // strspn counts the leading digits: "12k" gives 2 against a length of 3 and is refused, "16384"
  // passes. The value is never converted, so a long number cannot overflow.
  if (!size || !*size || std::strspn(size, "0123456789") != std::strlen(size)) {
    send_reply(501, "PBSZ needs a decimal buffer size.");
    return;
  }
  // TLS needs no buffer: RFC 4217 has every size answered with 0.
  protection.buffer_size_set = true;
  send_reply(200, "PBSZ=0");
}

void prot_command(const char* level) {
  if (!protection.control_secure || !protection.buffer_size_set) {
    send_reply(503, "PROT needs PBSZ first.");
    return;
  }
  if (!level || std::strlen(level) != 1) {
    send_reply(501, "PROT needs one of C or P.");
    return;
  }
  switch (level[0]) {
    case 'C':
    case 'c':
      // The refusal leaves data_private alone, so an earlier PROT P stays in effect.
      if (tls_settings.required == Requirement::all) {
        send_reply(534, "PROT C refused: data connections must be protected.");
        return;
      }
      protection.data_private = false;
      send_reply(200, "PROT now Clear.");
      return;
    case 'P':
    case 'p':
      protection.data_private = true;
      send_reply(200, "PROT now Private.");
      return;
    case 'S':
    case 's':
    case 'E':
    case 'e': send_reply(536, "PROT %c not supported by TLS.", level[0]); return;
    default: send_reply(504, "PROT %c unknown.", level[0]); return;
  }
}

bool login_allowed(const char* name) {
  if (tls_settings.required == Requirement::none || protection.control_secure) return true;
  // In clear text under this policy, USER ftp passes and USER alice gets the 530; under
  // Requirement::all both are refused.
  if (tls_settings.required == Requirement::logins && anonymous_name(name)) return true;
  send_reply(530, "Login needs a protected control connection: send AUTH TLS first.");
  return false;
}

bool data_connection_allowed() {
  if (tls_settings.required != Requirement::all || protection.data_private) return true;
  send_reply(521, "Data connections must be protected: send PBSZ 0 and PROT P first.");
  return false;
}

}  // namespace wharfd::tls
