// The login sequence of the serving process: USER asks the privileged side
// for the account policy and asks the client for the password, PASS has the
// password checked and the login set up, and the new process of the account
// completes it (HOME, motd, the 230 reply, umask).
#include "auth/login.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "auth/wipe.h"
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
  if (session.login_failures + 1 >= login_failure_limit) {
    syslog(LOG_NOTICE, "repeated login failures from %s", session.remote_host.c_str());
    send_reply(421, "Service not available, closing control connection.");
    server::end_session(0);
  }
  ++session.login_failures;
}

// The privileged side of the login. Without one (tests that run the command
// interpreter alone) every name is unknown and no login can be set up.
UserVerdict no_user(const char*) { return {}; }
PassVerdict no_password(const char*) { return {}; }
SetupFailure no_setup() { return SetupFailure{550, "Can't set uid.", false, 1}; }
LoginBackend backend{no_user, no_password, no_setup};

// The login was marked complete but could not be set up: the failure's
// reply, then either the end of the session or a logged-out session that
// counts the attempt.
void fail_setup(const SetupFailure& failure) {
  send_reply(failure.code, "%s", failure.text.c_str());
  if (failure.ends_session) server::end_session(failure.status);
  end_login();
  ++session.login_failures;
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

void take_verdict(const UserVerdict& verdict) {
  Credentials& credentials = session.credentials;
  credentials.guest = verdict.guest;
  credentials.change_root = verdict.change_root;
  credentials.message = verdict.message;
  credentials.name = verdict.account_name;
}

}  // namespace

void set_login_backend(const LoginBackend& privileged) { backend = privileged; }

void user_command(const char* name) {
  Credentials& credentials = session.credentials;
  if (credentials.logged_in) {
    if (restricted(credentials)) {
      send_reply(530, "Can't change user from guest login.");
      return;
    }
    // The privileged side writes the old login's logout record.
    end_login();
  }
  const UserVerdict verdict = backend.check_user(name);
  take_verdict(verdict);
  const int refused = verdict.refused;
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
  // An anonymous login takes any password, which is neither checked nor
  // logged; the privileged side knows it for a guest and only says yes
  // (and keeps it: the transfer log names an anonymous user by it).
  PassVerdict verdict = backend.check_password(password);
  if (!credentials.guest) {
    if (!verdict.accepted) {
      credentials.message = std::move(verdict.message);
      credentials.expired = verdict.expired;
      reply_login_incorrect();
      count_failed_attempt();
      return;
    }
    if (has_text(verdict.message)) {
      server::send_reply_lines(230, *verdict.message);
      server::control_flush();
    }
  } else if (!verdict.accepted) {
    // A guest is only refused when the privileged side disagrees about it.
    send_reply(530, "Login incorrect.");
    count_failed_attempt();
    return;
  }
  credentials.logged_in = true;
  fail_setup(backend.log_in());
}

void complete_login(bool home_missing) {
  if (home_missing) server::send_reply_continued(230, "No directory! Logging in with home=/");
  set_home_variable();
  server::send_text_file("/etc/motd", 230);
  announce_login();
  umask(settings.default_umask);
  session.login_failures = 0;
}

void end_login() {
  Credentials& credentials = session.credentials;
  std::string remote_host = std::move(credentials.remote_host);
  const server::AuthMethod auth_method = credentials.auth_method;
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
