// Authentication through PAM under the service "ftp", in the monitor. The
// transaction's handle is this file's own: no other process ends it.
#pragma once

#include <security/pam_appl.h>

#include "server/session.h"

namespace wharfd::privsep {

// USER: starts the transaction and authenticates as far as it goes without
// a password. 0: succeeded or waits for the password; 1: failed.
int auth_pam_start(const char* name, server::Credentials& credentials);
// 0: success or pending; 1: failure (the transaction has been ended).
int auth_pam_step(server::Credentials& credentials);
// PASS: 0 success, 1 failure.
int auth_pam_password(const char* password, server::Credentials& credentials);
// Closes the session and ends the transaction of a completed login.
void auth_pam_finish();
// Forgets the transaction without ending it: for a process forked from the
// monitor, which must never end the monitor's transaction.
void drop_pam_transaction();
int auth_pam_conversation(int count, const struct pam_message** messages, struct pam_response** responses,
                          void* application_data);

}  // namespace wharfd::privsep
