// PAM authentication. Placeholder until PAM lands: every PAM login fails.
#include "auth/pam.h"

namespace wharfd::auth {

int auth_pam_start(const char*, server::Credentials&) { return 1; }
int auth_pam_step(server::Credentials&) { return 1; }
int auth_pam_password(const char*, server::Credentials&) { return 1; }
void auth_pam_finish() {}
int auth_pam_conversation(int, const struct pam_message**, struct pam_response**, void*) { return PAM_CONV_ERR; }

}  // namespace wharfd::auth
