// The login sequence: USER, PASS, and undoing a login at its end.
#pragma once

namespace wharfd::auth {

void user_command(const char* name);
void pass_command(const char* password);
// Undoes the current or pending login: effective ids back to root, logout
// record and PAM close for a completed login, credentials wiped and reset.
void end_login();

}  // namespace wharfd::auth
