// The pre-login and the post-login serving processes, and their side of the
// monitor channel.
#include "privsep/serving_processes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "command/grammar.h"
#include "privsep/channel.h"
#include "privsep/handover.h"
#include "privsep/login_authority.h"
#include "privsep/messages.h"
#include "privsep/monitor_client.h"
#include "privsep/syscall_filter.h"
#include "tls/control_tls.h"
#include "server/io.h"
#include "server/log_line.h"
#include "server/replies.h"
#include "server/session.h"
#include "server/session_hooks.h"
#include "server/settings.h"
#include "server/signals.h"
#include "transfer/transfer_log.h"

namespace wharfd::privsep {

namespace {

using server::session;
using server::settings;

bool keep_waiting() { return true; }

// Log lines of every process of the session carry the monitor's pid, the
// one the super-server started and the wtmp records name, as they did when
// one process served the session.
void reopen_log_as_session(pid_t monitor) {
  static char ident[32];
  std::snprintf(ident, sizeof ident, "wharfd[%d]", static_cast<int>(monitor));
  server::open_log(ident, LOG_NDELAY);
}

// Closes every descriptor but `keep`, and gives 0, 1 and 2 /dev/null where
// they are not kept. The log socket is closed with the rest and opened anew;
// a foreground listener's standard error, where the log is copied, stays.
void keep_only(std::vector<int> keep, pid_t monitor) {
  closelog();
  if (server::log_copied_to_stderr()) keep.push_back(2);
  std::sort(keep.begin(), keep.end());
  unsigned from = 0;
  for (int fd : keep) {
    if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  close_range(from, ~0U, 0);
  for (int fd = 0; fd <= 2; fd++) {
    if (std::find(keep.begin(), keep.end(), fd) != keep.end()) continue;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
  reopen_log_as_session(monitor);
}

// The SIGURG of the connection goes to the process that reads it.
void own_control_connection() {
  if (fcntl(0, F_SETOWN, getpid()) < 0) syslog(LOG_ERR, "fcntl F_SETOWN: %m");
}

void send_greeting(const Greeting& greeting) {
  if (greeting.nologin) {
    server::send_text_lines(*greeting.nologin, 530);
    server::send_reply(530, "System not available.");
    server::finish_control_transport();
    _exit(0);
  }
  if (greeting.welcome) server::send_text_lines(*greeting.welcome, 220);
  const char* host = session.host_name_text();
  if (settings.hide_version)
    server::send_reply(220, "%s FTP server ready.", host);
  else
    server::send_reply(220, "%s FTP server (%s %s) ready.", host, server::package_name, server::package_version);
}

[[noreturn]] void refuse_to_serve(const char* step) {
  syslog(LOG_ERR, "pre-login process: %s: %m", step);
  _exit(1);
}

// The account's process after its set-up: report to the monitor.
void report(int channel, const auth::SetupFailure* failure, bool home_missing) {
  SetupReport setup;
  if (failure != nullptr) setup.failure = *failure;
  setup.home_missing = home_missing;
  send_message(channel, encode(setup));
}

[[noreturn]] void fail_login_setup(int channel, const char* step, const auth::SetupFailure& failure) {
  if (failure.ends_session) syslog(LOG_ERR, "login of %s: %s: %m", session.credentials.name.c_str(), step);
  report(channel, &failure, false);
  _exit(1);
}

auth::SetupFailure privilege_failure(const char* text) { return auth::SetupFailure{550, text, true, 1}; }

// What a login process does first, before it knows whose it is: nothing
// of the monitor's but its channel, the hand-over end and the transfer log.
void leave_the_monitor(int channel, int handover, pid_t monitor) {
  std::vector<int> keep{channel, handover};
  // The transfer log was opened at start-up, where the whole file system is seen.
  if (transfer::transfer_log_descriptor() >= 0) keep.push_back(transfer::transfer_log_descriptor());
  keep_only(keep, monitor);
  // Nothing of the monitor's secrets stays in this process's memory.
  leave_account();
  setpgid(0, 0);
}

// The account's identity (the session's credentials), for good, then the
// report and the session.
[[noreturn]] void become_login_process(int channel, int handover, pid_t monitor) {
  server::Credentials& credentials = session.credentials;
  const bool restricted = credentials.guest || credentials.change_root;

  Identity identity;
  identity.uid = credentials.uid;
  identity.gid = credentials.gid;
  int count = 16;
  identity.groups.resize(static_cast<size_t>(count));
  bool listed = false;
  for (int tries = 0; tries < 4 && !listed; tries++) {
    listed = getgrouplist(credentials.name.c_str(), credentials.gid, identity.groups.data(), &count) >= 0;
    identity.groups.resize(static_cast<size_t>(count));
  }
  if (!listed) {
    errno = ENOMEM;
    fail_login_setup(channel, "group list", privilege_failure("Can't set gid."));
  }
  if (!take_groups(identity)) fail_login_setup(channel, "setgroups/setresgid", privilege_failure("Can't set gid."));
  if (restricted) {
    const char* text = credentials.guest ? "Can't set guest privileges." : "Can't change root.";
    if (chroot(credentials.home_dir.c_str()) != 0) fail_login_setup(channel, "chroot", {550, text, false, 1});
    // Once the root has changed, every later account lookup would read the
    // files of the confined tree: such a session takes no other login.
    if (chdir(credentials.start_dir.c_str()) != 0) fail_login_setup(channel, "chdir", {550, text, true, 1});
  }
  if (!take_user(identity)) fail_login_setup(channel, "setresuid", privilege_failure("Can't set uid."));
  if (!identity_holds(identity)) fail_login_setup(channel, "identity check", privilege_failure("Can't set uid."));
  if (!shed_capabilities()) fail_login_setup(channel, "capabilities", privilege_failure("Can't set uid."));
  if (!die_with_monitor(monitor)) fail_login_setup(channel, "parent-death signal", privilege_failure("Can't set uid."));
  bool home_missing = false;
  if (!restricted && chdir(credentials.home_dir.c_str()) != 0) {
    if (chdir("/") != 0) {
      char text[1200];
      std::snprintf(text, sizeof text, "User %s: can't change directory to %s.", credentials.name.c_str(),
                    credentials.start_dir.c_str());
      const auth::SetupFailure failure{530, text, false, 1};
      report(channel, &failure, false);
      _exit(1);
    }
    home_missing = true;
  }
  if (!apply_syscall_filter(FilterRole::post_login))
    fail_login_setup(channel, "system-call filter", privilege_failure("Can't set uid."));
  report(channel, nullptr, home_missing);

  server::install_session_signal_handlers();
  if (!receive_session_state(handover)) _exit(1);
  close(handover);
  own_control_connection();
  use_monitor(channel);
  auth::complete_login(home_missing);
  command::run_command_loop();
}

// `keep`: the descriptors that stay open (the channel among them).
void confine_pre_login_process(const Identity& account, std::vector<int> keep) {
  const pid_t monitor = getppid();
  keep_only(std::move(keep), monitor);
  transfer::use_transfer_log(-1);  // nothing is transferred before a login
  setpgid(0, 0);
  if (!take_groups(account)) refuse_to_serve("setgroups/setresgid");
  if (!confine_to_empty_root()) refuse_to_serve("empty root");
  if (!take_user(account)) refuse_to_serve("setresuid");
  if (!identity_holds(account)) refuse_to_serve("identity check");
  if (!shed_capabilities()) refuse_to_serve("capabilities");
  if (!die_with_monitor(monitor)) refuse_to_serve("parent-death signal");
  if (!apply_syscall_filter(FilterRole::pre_login)) refuse_to_serve("system-call filter");
}

// Only once the monitor has let go of the connection does the client
// hear the greeting.
[[noreturn]] void greet_when_told(int channel, const Greeting& greeting, void (*started)()) {
  Received told = receive_message(channel, keep_waiting);
  Greet greet;
  if (told.status != Received::Status::ok || !decode(told.message, greet)) _exit(1);
  server::install_session_signal_handlers();
  own_control_connection();
  use_monitor(channel);
  if (started != nullptr) started();
  send_greeting(greeting);
  command::run_command_loop();
}

}  // namespace

void become_pre_login_process(int channel, const Identity& account, const Greeting& greeting, void (*started)()) {
  confine_pre_login_process(account, {0, 1, channel});
  greet_when_told(channel, greeting, started);
}

namespace {

// The login process's session record: the identity its go names.
void take_go(Go& go) {
  session.credentials = std::move(go.credentials);
  std::memset(session.login_line, 0, sizeof session.login_line);
  std::memcpy(session.login_line, go.login_line.data(), go.login_line.size());
}

// Forked by the monitor at the login: it forgets the monitor's record of the
// account first and takes its identity from the go alone, the one message
// it reads as root.
[[noreturn]] void take_the_login(int channel, int handover, pid_t monitor) {
  leave_the_monitor(channel, handover, monitor);
  Received order = receive_message(channel, keep_waiting);
  for (int d : order.descriptors) close(d);
  Go go;
  if (order.status != Received::Status::ok || !decode(order.message, go)) _exit(1);
  take_go(go);
  become_login_process(channel, handover, monitor);
}

const auth::SetupFailure broken_setup{550, "Can't set uid.", true, 1};

}  // namespace

// On failure the pid is -1 and `failure` is set (and logged).
LoginProcess fork_login_process(int old_channel) {
  LoginProcess started;
  int channel[2];
  int handover[2];
  if (!make_channel(channel)) {
    syslog(LOG_ERR, "login channel: %m");
    started.failure = broken_setup;
    return started;
  }
  if (!make_channel(handover)) {
    syslog(LOG_ERR, "login channel: %m");
    close(channel[0]);
    close(channel[1]);
    started.failure = broken_setup;
    return started;
  }
  const pid_t monitor = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    close(old_channel);
    close(channel[0]);
    close(handover[0]);
    take_the_login(channel[1], handover[1], monitor);
  }
  close(channel[1]);
  close(handover[1]);
  if (pid < 0) {
    syslog(LOG_ERR, "fork: %m");
    close(channel[0]);
    close(handover[0]);
    started.failure = broken_setup;
    return started;
  }
  started.pid = pid;
  started.channel = channel[0];
  started.handover = handover[0];
  return started;
}

namespace {

// Waits for the set-up report of `started`; on a failure its ends are
// closed and it is killed.
void await_setup_report(LoginProcess& started) {
  Received r = receive_message(started.channel, keep_waiting);
  for (int d : r.descriptors) close(d);
  SetupReport report;
  const bool reported = r.status == Received::Status::ok && decode(r.message, report);
  if (reported && !report.failure) return;
  if (reported) {
    started.failure = report.failure;
  } else {
    syslog(LOG_ERR, "login process ended before its set-up was done");
    started.failure = broken_setup;
  }
  close(started.channel);
  close(started.handover);
  kill(started.pid, SIGKILL);
  started.pid = -1;
  started.channel = -1;
  started.handover = -1;
}

}  // namespace

LoginProcess start_login_process(int old_channel) {
  LoginProcess started = fork_login_process(old_channel);
  if (started.failure) return started;
  // A process that cannot be told whose it is ends without a report.
  send_message(started.channel, encode(login_go()));
  await_setup_report(started);
  return started;
}

}  // namespace wharfd::privsep
