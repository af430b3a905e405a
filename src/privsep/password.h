// The default authentication method: loading an account from the password
// and shadow databases (with the expiry tests) and comparing a password with
// its stored hash through crypt.
#pragma once

#include <string>

#include "server/session.h"

namespace wharfd::privsep {

// 0 when the account exists and was loaded into `credentials`; 1 when the
// password database lacks the name (the record is then untouched).
int load_account(const char* name, server::Credentials& credentials);

// 0 when the password is right, non-zero otherwise.
int check_password(const char* password, server::Credentials& credentials);

// The expiry bits of a shadow entry for `today` (days since the epoch); a
// value of 0 or below disables its test. The day of expiry itself is valid.
unsigned expiry_bits(long today, long last_change, long max_age, long expire_day);

}  // namespace wharfd::privsep
