// USER and PASS on the privileged side. The session state here is the
// monitor's own copy of the credentials; the serving process gets verdicts.
#include "auth/login_authority.h"

#include <cstdio>
#include <unistd.h>

#include "auth/password.h"
#include "auth/policy.h"
#include "auth/wtmp.h"
#include "server/session.h"
#include "server/settings.h"

namespace wharfd::auth {

namespace {

using server::Credentials;
using server::session;
using server::settings;

bool restricted(const Credentials& credentials) { return credentials.guest || credentials.change_root; }

}  // namespace

UserVerdict decide_user(const char* name) {
  Credentials& credentials = session.credentials;
  if (credentials.logged_in) end_login();
  UserVerdict verdict;
  verdict.refused = check_login_policy(name, credentials);
  // Whatever the serving process replies, a refused account and one that
  // only anonymous service would admit never pass the password check.
  credentials.denied = verdict.refused != 0 || (settings.anonymous_only && !restricted(credentials));
  verdict.guest = credentials.guest;
  verdict.change_root = credentials.change_root;
  verdict.message = credentials.message;
  verdict.account_name = credentials.name;
  credentials.message.reset();
  return verdict;
}

PassVerdict decide_password(const char* password) {
  Credentials& credentials = session.credentials;
  PassVerdict verdict;
  if (credentials.guest && !credentials.denied) {
    // The transfer log names an anonymous user by it, as its readers expect.
    credentials.anonymous_ident = password;
    verdict.accepted = true;
    return verdict;
  }
  const bool wrong = check_password(password, credentials) != 0;
  verdict.accepted = !wrong && !credentials.denied;
  verdict.message = credentials.message;
  verdict.expired = credentials.expired;
  credentials.message.reset();
  return verdict;
}

void record_login() {
  Credentials& credentials = session.credentials;
  credentials.logged_in = true;
  std::snprintf(session.login_line, sizeof session.login_line, "ftp%d", static_cast<int>(getpid()));
  write_wtmp_record(session.login_line, credentials.name.c_str(), session.remote_host.c_str());
}

}  // namespace wharfd::auth
