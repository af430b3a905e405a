// The privileged half of USER and PASS, run by the monitor: the account
// policy (ending an earlier completed login first), and the password check
// with crypt or PAM. The verdicts carry what the serving process needs for
// its replies, never the password hash.
#pragma once

#include "auth/login.h"

namespace wharfd::auth {

UserVerdict decide_user(const char* name);
PassVerdict decide_password(const char* password);

// The login record of the checked account, line "ftp" + this process's id.
void record_login();

}  // namespace wharfd::auth
