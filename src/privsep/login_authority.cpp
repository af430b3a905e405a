// USER and PASS on the privileged side, over the monitor's own record of
// the account; the serving process gets verdicts.
#include "privsep/login_authority.h"

#include <cstdio>
#include <unistd.h>

#include "auth/wipe.h"
#include "privsep/pam.h"
#include "privsep/password.h"
#include "privsep/policy.h"
#include "privsep/wtmp.h"
#include "server/settings.h"

namespace wharfd::privsep {

namespace {

using server::Credentials;
using server::settings;

struct Account {
  Credentials credentials;
  std::string login_line;  // of the login record, for its logout record
};

Account account;

bool restricted(const Credentials& credentials) { return credentials.guest || credentials.change_root; }

// Wipes and resets the record; the host and the method survive.
void forget_account() {
  Credentials& c = account.credentials;
  std::string remote_host = std::move(c.remote_host);
  const server::AuthMethod auth_method = c.auth_method;
  for (std::string* text : {&c.name, &c.password_hash, &c.start_dir, &c.home_dir, &c.shell, &c.anonymous_ident})
    auth::wipe(*text);
  if (c.message) auth::wipe(*c.message);
  c = Credentials{};
  c.remote_host = std::move(remote_host);
  c.auth_method = auth_method;
  account.login_line.clear();
}

}  // namespace

void begin_account(const server::Session& started) {
  account = Account{};
  account.credentials.remote_host = started.remote_host;
  account.credentials.auth_method = started.credentials.auth_method;
}

auth::UserVerdict decide_user(const char* name) {
  Credentials& credentials = account.credentials;
  if (credentials.logged_in) log_out();
  auth::UserVerdict verdict;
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

auth::PassVerdict decide_password(const char* password) {
  Credentials& credentials = account.credentials;
  auth::PassVerdict verdict;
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

bool account_restricted() { return restricted(account.credentials); }

void record_login() {
  Credentials& credentials = account.credentials;
  credentials.logged_in = true;
  char line[sizeof server::Session::login_line];
  std::snprintf(line, sizeof line, "ftp%d", static_cast<int>(getpid()));
  account.login_line = line;
  write_wtmp_record(line, credentials.name.c_str(), credentials.remote_host.c_str());
}

Go login_go() {
  Go go{account.credentials, account.login_line};
  auth::wipe(go.credentials.password_hash);
  go.credentials.pending_password = nullptr;
  return go;
}

void log_out() {
  if (account.credentials.logged_in) {
    // Cleared first: nothing may write this logout record twice.
    account.credentials.logged_in = false;
    write_wtmp_record(account.login_line.c_str(), "", "");
    auth_pam_finish();
  }
  forget_account();
}

void leave_account() {
  drop_pam_transaction();
  forget_account();
}

}  // namespace wharfd::privsep
