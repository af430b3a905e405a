// The privileged half of USER and PASS, run by the monitor: the account
// policy (ending an earlier completed login first), the password check
// with crypt or PAM, and the login and logout records. The account being
// checked or logged in is the monitor's own record, kept here: nothing
// but these functions writes it, and it is not the session record
// (server/session.h) that the serving processes keep. The verdicts carry
// what the serving process needs for its replies, never the password hash.
#pragma once

#include "auth/login.h"
#include "privsep/messages.h"
#include "server/session.h"

namespace wharfd::privsep {

// Takes what the start-up learnt of the client (its host, the method of
// authentication) from the session record, before any request.
void begin_account(const server::Session& started);

auth::UserVerdict decide_user(const char* name);
auth::PassVerdict decide_password(const char* password);

// The checked account is a guest or confined to its home: its login
// process changes root, after which no other login can be looked up.
bool account_restricted();

// The login record of the checked account, line "ftp" + this process's id.
void record_login();
// The go for the checked account's login process (no hash, no PAM handle).
Go login_go();
// The end of a login: logout record and PAM close for a completed one,
// then the record wiped (the host and method stay).
void log_out();
// In a process forked from the monitor: the record wiped and the PAM
// transaction forgotten without ending it.
void leave_account();

}  // namespace wharfd::privsep
