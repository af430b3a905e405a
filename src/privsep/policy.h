// The account policy applied at USER: anonymous names, the deny list
// /etc/ftpusers, the change-root list /etc/ftpchroot and the login shells.
#pragma once

#include "server/session.h"

namespace wharfd::privsep {

// 0 accepted; 1 refused; -1 refused without a message (no memory). Fills
// `credentials` and leaves the text for the USER reply in its message.
int check_login_policy(const char* name, server::Credentials& credentials);

// 1 when the user-list file at `path` lists the account `name` (by name, by
// "@group" or by a bare "@"), 0 otherwise or when it cannot be read.
int user_listed_in(const char* path, const char* name);

}  // namespace wharfd::privsep
