// The login sequence. Placeholder until logins land: nobody can log in.
#include "auth/login.h"

#include "server/replies.h"

namespace wharfd::auth {

void user_command(const char*) { server::send_not_implemented("USER"); }
void pass_command(const char*) { server::send_not_implemented("PASS"); }
void end_login() {}

}  // namespace wharfd::auth
