// The login sequence: USER runs the account policy and asks for the
// password, PASS checks it and sets the session up as the account (groups,
// login record, change of root, effective user, directory, HOME, umask), and
// end_login undoes all of it.
#include "auth/login.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "auth/failure_pacing.h"
#include "auth/pam.h"
#include "auth/password.h"
#include "auth/policy.h"
#include "auth/wtmp.h"
#include "server/io.h"
#include "server/log_line.h"
#include "server/replies.h"
#include "server/session.h"
#include "server/settings.h"

namespace wharfd::auth {

namespace {

using server::Credentials;
using server::send_reply;
using server::session;
using server::settings;

// The sixth failed PASS since the last completed login closes the connection.
constexpr int tolerated_failures = 5;

bool has_text(const std::optional<std::string>& message) { return message && !message->empty(); }

bool restricted(const Credentials& credentials) { return credentials.guest || credentials.change_root; }

// The last line of a message (after its last line feed).
std::string last_line(const std::string& text) {
  size_t feed = text.rfind('\n');
  return feed == std::string::npos ? text : text.substr(feed + 1);
}

void remember_user_name(const char* name) {
  std::strncpy(session.user, name, sizeof session.user - 1);
  session.user[sizeof session.user - 1] = '\0';
}

// In informative mode a refused USER is answered at once.
void refuse_informatively(const char* name) {
  Credentials& credentials = session.credentials;
  if (has_text(credentials.message))
    send_reply(530, "%s", credentials.message->c_str());
  else
    send_reply(530, "User %s access denied.", name);
  credentials.message.reset();
  if (settings.logging)
    server::log_line(LOG_NOTICE, "FTP LOGIN REFUSED FROM %s, %s", session.remote_host.c_str(), name);
  session.awaiting_password = false;
}

void reply_login_incorrect() {
  Credentials& credentials = session.credentials;
  if (!settings.non_rfc2577) {
    credentials.message.reset();
    send_reply(530, "Login incorrect.");
  } else if (has_text(credentials.message)) {
    send_reply(530, "%s", credentials.message->c_str());
    credentials.message.reset();
  } else if (credentials.expired & account_expired) {
    send_reply(530, "Account is expired.");
  } else if (credentials.expired & password_expired) {
    send_reply(530, "Password has expired.");
  } else {
    send_reply(530, "Login incorrect.");
  }
}

void count_failed_attempt() {
  if (settings.logging)
    server::log_line(LOG_NOTICE, "FTP LOGIN FAILED FROM %s, %s", session.remote_host.c_str(), session.user);
  if (session.login_failures >= tolerated_failures) {
    syslog(LOG_NOTICE, "repeated login failures from %s", session.remote_host.c_str());
    send_reply(421, "Service not available, closing control connection.");
    server::end_session(0);
  }
  ++session.login_failures;
}

// The login was marked complete but could not be set up: log it out again
// (which writes its logout record) and count the attempt. Once the root has
// been changed, though, every later account lookup would read the files of
// the confined tree, so such a session cannot take another login: it ends.
void fail_setup(bool root_changed) {
  if (root_changed) server::end_session(1);
  end_login();
  ++session.login_failures;
}

// Confines a guest or change-root login to its home directory.
bool change_root(bool& root_changed) {
  const Credentials& credentials = session.credentials;
  root_changed = chroot(credentials.home_dir.c_str()) == 0;
  return root_changed && chdir(credentials.start_dir.c_str()) == 0;
}

// A normal login starts in its home directory, or at "/" when that fails.
bool enter_home_directory() {
  const Credentials& credentials = session.credentials;
  if (chdir(credentials.home_dir.c_str()) == 0) return true;
  if (chdir("/") == 0) {
    server::send_reply_continued(230, "No directory! Logging in with home=/");
    return true;
  }
  send_reply(530, "User %s: can't change directory to %s.", credentials.name.c_str(), credentials.start_dir.c_str());
  return false;
}

// HOME stays as it was when the directory cannot be obtained.
void set_home_variable() {
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return;
  setenv("HOME", cwd, 1);
  std::free(cwd);
}

void announce_login() {
  const Credentials& credentials = session.credentials;
  if (credentials.guest) {
    send_reply(230, "Guest login ok, access restrictions apply.");
    if (settings.logging) syslog(LOG_INFO, "ANONYMOUS FTP LOGIN FROM %s", session.remote_host.c_str());
  } else {
    send_reply(230, "User %s logged in.", credentials.name.c_str());
    if (settings.logging)
      syslog(LOG_INFO, "FTP LOGIN FROM %s as %s", session.remote_host.c_str(), credentials.name.c_str());
  }
}

// The account's groups from the group database. Should that fail, the
// process would keep the groups it had (root's at the first login, the
// previous account's after a change of user): it keeps the primary group
// alone instead.
void set_supplementary_groups(const Credentials& credentials) {
  if (initgroups(credentials.name.c_str(), credentials.gid) != 0) (void)setgroups(1, &credentials.gid);
}

// Everything after a verified password, up to the 230 reply.
void set_up_login() {
  Credentials& credentials = session.credentials;
  credentials.logged_in = true;
  if (setegid(credentials.gid) < 0) {
    send_reply(550, "Can't set gid.");
    return fail_setup(false);
  }
  set_supplementary_groups(credentials);
  std::snprintf(session.login_line, sizeof session.login_line, "ftp%d", static_cast<int>(getpid()));
  write_wtmp_record(session.login_line, credentials.name.c_str(), session.remote_host.c_str());

  bool root_changed = false;
  if (restricted(credentials) && !change_root(root_changed)) {
    send_reply(550, credentials.guest ? "Can't set guest privileges." : "Can't change root.");
    return fail_setup(root_changed);
  }
  if (seteuid(credentials.uid) < 0) {
    send_reply(550, "Can't set uid.");
    return fail_setup(root_changed);
  }
  if (!restricted(credentials) && !enter_home_directory()) return fail_setup(false);
  set_home_variable();
  server::send_text_file("/etc/motd", 230);
  announce_login();
  umask(settings.default_umask);
  session.login_failures = 0;
}

}  // namespace

void user_command(const char* name) {
  Credentials& credentials = session.credentials;
  if (credentials.logged_in) {
    if (restricted(credentials)) {
      send_reply(530, "Can't change user from guest login.");
      return;
    }
    end_login();
  }
  const int refused = check_login_policy(name, credentials);
  if (!settings.non_rfc2577) {
    // Existing, refused and unknown names are answered alike until PASS.
    credentials.denied = refused != 0;
    if (!credentials.guest) credentials.message.reset();
  } else if (refused != 0) {
    refuse_informatively(name);
    return;
  } else {
    credentials.denied = false;
  }
  if (settings.anonymous_only && !restricted(credentials)) {
    send_reply(530, "Sorry, only anonymous ftp allowed");
    session.awaiting_password = false;
    return;
  }
  if (settings.logging) remember_user_name(name);
  if (has_text(credentials.message)) {
    send_reply(331, "%s", last_line(*credentials.message).c_str());
    credentials.message.reset();
  } else {
    send_reply(331, "Password required for %s.", name);
  }
  session.awaiting_password = true;
  // Each failure so far slows the next attempt down by one more second.
  if (session.login_failures != 0) server::sleep_seconds(static_cast<unsigned>(session.login_failures));
}

void pass_command(const char* password) {
  Credentials& credentials = session.credentials;
  if (credentials.logged_in || !session.awaiting_password) {
    send_reply(503, "Login with USER first.");
    return;
  }
  session.awaiting_password = false;
  const FailurePacing pacing;
  // An anonymous login takes any password, which is neither checked nor
  // logged; the transfer log names an anonymous user by it, as its readers
  // expect.
  if (credentials.guest) credentials.anonymous_ident = password;
  if (!credentials.guest) {
    const bool wrong = check_password(password, credentials) != 0;
    if (wrong || credentials.denied) {
      pacing.wait();
      reply_login_incorrect();
      count_failed_attempt();
      return;
    }
    if (has_text(credentials.message)) {
      server::send_reply_lines(230, *credentials.message);
      credentials.message.reset();
    }
  }
  set_up_login();
}

void end_login() {
  Credentials& credentials = session.credentials;
  std::string remote_host = std::move(credentials.remote_host);
  const server::AuthMethod auth_method = credentials.auth_method;
  if (seteuid(0) != 0) {
    // The real user is root, so this does not happen; if it did, the next
    // login's setegid would fail and refuse that login.
  }
  if (credentials.logged_in) {
    // Cleared first: nothing may write this logout record twice.
    credentials.logged_in = false;
    write_wtmp_record(session.login_line, "", "");
    auth_pam_finish();
  }
  wipe(credentials.name);
  wipe(credentials.password_hash);
  wipe(credentials.start_dir);
  wipe(credentials.home_dir);
  wipe(credentials.shell);
  if (credentials.pending_password != nullptr) {
    // Not ours, but the grammar's writable copy of the PASS argument.
    char* pending = const_cast<char*>(credentials.pending_password);
    explicit_bzero(pending, std::strlen(pending));
  }
  if (credentials.message) wipe(*credentials.message);
  credentials = Credentials{};
  credentials.remote_host = std::move(remote_host);
  credentials.auth_method = auth_method;
}

}  // namespace wharfd::auth
