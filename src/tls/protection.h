// The RFC 4217 state of the session and the commands that change it: AUTH
// TLS (AUTH SSL its old synonym), PBSZ and PROT; and the checks that the
// --tls-required policy puts on USER and on data connections.
//
//   AUTH TLS -> 234, control connection moves into TLS (see control_relay.h)
//   PBSZ 0   -> 200 PBSZ=0 (needs AUTH)
//   PROT P   -> 200, data connections use TLS from now on (needs PBSZ)
#pragma once

namespace wharfd::tls {

struct Protection {
  bool control_secure = false;  // AUTH succeeded (or implicit TLS)
  bool buffer_size_set = false; // PBSZ seen after AUTH
  bool data_private = false;    // PROT P in effect
};

extern Protection protection;

void auth_command(const char* mechanism);  // nullptr: no argument
void pbsz_command(const char* size);
void prot_command(const char* level);

// USER under --tls-required: false after the 530 refusal.
bool login_allowed(const char* name);

// A data connection under --tls-required=all: false after the 521 refusal.
bool data_connection_allowed();

}  // namespace wharfd::tls
