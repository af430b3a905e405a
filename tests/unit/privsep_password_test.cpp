// The expiry rules of shadow entries and the crypt comparison.
#include "privsep/password.h"

#include <gtest/gtest.h>

#include "auth/login.h"

namespace wharfd::privsep {
namespace {

using auth::account_expired;
using auth::password_expired;

constexpr long today = 20000;

struct ExpiryCase {
  long last_change, max_age, expire_day;
  unsigned bits;
};

TEST(AuthExpiry, Rules) {
  const ExpiryCase cases[] = {
      {0, 0, 0, 0},
      {-1, -1, -1, 0},                    // the database's "not set"
      {1, 99999, today, 0},               // the day of expiry itself is still valid
      {1, 99999, today - 1, account_expired},
      {today - 10, 10, 0, 0},             // changed on D with N days: valid through D + N
      {today - 10, 9, 0, password_expired},
      {today - 10, 9, today - 1, account_expired | password_expired},
      {0, 1, -1, 0},                      // no last change: no age test
      {-1, 1, 0, 0},
      {today - 10, 0, 0, 0},              // no maximum age
      {today - 10, -1, 0, 0},
      {1, 99999, 1, account_expired},
  };
  for (const ExpiryCase& c : cases) {
    EXPECT_EQ(expiry_bits(today, c.last_change, c.max_age, c.expire_day), c.bits)
        << c.last_change << " " << c.max_age << " " << c.expire_day;
  }
}

server::Credentials with_hash(const char* hash) {
  server::Credentials credentials;
  credentials.password_hash = hash;
  return credentials;
}

TEST(AuthPassword, ComparesWithTheStoredMethodAndSalt) {
  const char* sha512 =
      "$6$saltsalt$As4wrv0kZlfch1du9WeH7qhskyLriQWySXrZzynnvi46nFnNxjdpl6ksRegrrKexvhIa/Iny8S8uF3fVWTMuC1";
  const char* yescrypt = "$y$j9T$r88D9UGMoXH7x2DRS2Bt00$sMvpG/X2Pe3DEreczr8l.1/hrmUT8rOOA/YMXRhDPIA";
  for (const char* hash : {sha512, yescrypt}) {
    auto credentials = with_hash(hash);
    EXPECT_EQ(check_password("s3cret", credentials), 0) << hash;
    EXPECT_NE(check_password("s3cret ", credentials), 0) << hash;
    EXPECT_NE(check_password("", credentials), 0) << hash;
  }
}

TEST(AuthPassword, AccountsWithoutUsableHashNeverMatch) {
  // Empty (no password, or expired), placeholders and locked entries; crypt
  // answers these settings with its failure text, which must not count.
  for (const char* hash : {"", "x", "*", "!", "!!", "*0", "!$6$saltsalt$As4wrv0kZlfch1du9WeH7qhs"}) {
    auto credentials = with_hash(hash);
    for (const char* password : {"", "x", "*", "*0", "!", hash}) {
      EXPECT_NE(check_password(password, credentials), 0) << "hash '" << hash << "' password '" << password << "'";
    }
  }
}

}  // namespace
}  // namespace wharfd::privsep
