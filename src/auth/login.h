// The login sequence as the serving process sees it: USER and PASS with
// their replies, failure delays and counts, and the end of a login. What
// needs privilege (the account policy, the password check, PAM, the login
// records, taking the account's identity) is asked of a `LoginBackend`,
// which the process layout provides (privsep/): the serving process holds
// no privilege of its own.
#pragma once

#include <optional>
#include <string>

namespace wharfd::auth {

// The sixth failed attempt since the last completed login closes the
// connection; the monitor takes no PASS after it.
inline constexpr int login_failure_limit = 6;

// The account policy's answer to USER.
struct UserVerdict {
  int refused = 1;  // check_login_policy's result: 0 accepted
  bool guest = false;
  bool change_root = false;
  std::optional<std::string> message;
  std::string account_name;  // as the password database writes it; empty when unknown
};

// Bits of `PassVerdict.expired` and `Credentials.expired`.
inline constexpr unsigned account_expired = 1;
inline constexpr unsigned password_expired = 2;

// The password check's answer to PASS.
struct PassVerdict {
  bool accepted = false;
  std::optional<std::string> message;  // texts of the PAM conversation
  unsigned expired = 0;
};

// A login whose set-up failed: the reply that says so, and whether the
// session ends after it (a privilege that could not be dropped).
struct SetupFailure {
  int code = 550;
  std::string text;
  bool ends_session = false;
  int status = 1;
};

struct LoginBackend {
  UserVerdict (*check_user)(const char* name);
  PassVerdict (*check_password)(const char* password);
  // Sets the session up as the checked account. Returns only when that
  // failed; on success the session goes on in a process of the account.
  SetupFailure (*log_in)();
};

void set_login_backend(const LoginBackend& backend);

void user_command(const char* name);
void pass_command(const char* password);

// The end of a completed login in the process of the account: the
// continuation line for a missing home directory, HOME, /etc/motd, the 230
// reply and its log line, the umask, and a fresh failure count.
void complete_login(bool home_missing);

// The end of a login in a serving process: wipes and resets the
// credentials (the host and method survive). Nothing privileged: what the
// process knows of the login is forgotten; the logout record and the PAM
// close are the monitor's (privsep/login_authority.h).
void end_login();

}  // namespace wharfd::auth
