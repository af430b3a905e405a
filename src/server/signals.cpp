// Session signal handlers: each records its signal; the work runs later at a
// safe point, outside the handler, where logging and replies are allowed.
#include "server/signals.h"

#include <cerrno>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "server/replies.h"
#include "server/log_line.h"
#include "server/session.h"
#include "server/session_hooks.h"

namespace wharfd::server {

namespace {

volatile sig_atomic_t pending_alarm = 0;
volatile sig_atomic_t pending_lost_connection = 0;
volatile sig_atomic_t pending_fatal_signal = 0;
volatile sig_atomic_t pending_urgent = 0;
bool urgent_work_running = false;

void record_alarm(int) { pending_alarm = 1; }
void record_lost_connection(int) { pending_lost_connection = 1; }
void record_fatal_signal(int signal_number) { pending_fatal_signal = signal_number; }
void record_urgent(int) { pending_urgent = 1; }

// No SA_RESTART: a blocked call must return so that the work can run.
int install(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  return sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_session_signal_handlers() {
  install(SIGHUP, record_fatal_signal);
  install(SIGINT, record_fatal_signal);
  install(SIGQUIT, record_fatal_signal);
  install(SIGTERM, record_fatal_signal);
  install(SIGPIPE, record_lost_connection);
  install(SIGALRM, record_alarm);
  signal(SIGCHLD, SIG_IGN);
  if (install(SIGURG, record_urgent) < 0) syslog(LOG_ERR, "signal: %m");
  // A launcher may have left some of these blocked; the session needs them.
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGURG}) sigaddset(&wanted, s);
  sigprocmask(SIG_UNBLOCK, &wanted, nullptr);
}

void arm_idle_timer() {
  // The handler was installed at start-up and nothing in the session
  // replaces it, so arming is the alarm call alone.
  pending_alarm = 0;
  alarm(static_cast<unsigned>(session.idle_timeout > 0 ? session.idle_timeout : 0));
}

void cancel_idle_timer() {
  alarm(0);
  pending_alarm = 0;
}

bool urgent_data_pending() { return pending_urgent != 0; }

void note_urgent_data() { pending_urgent = 1; }

void run_pending_signal_work() {
  if (pending_fatal_signal) fatal_signal_action(pending_fatal_signal);
  if (pending_lost_connection) lost_connection_action();
  if (pending_alarm) idle_timeout_action();
  if (pending_urgent && !urgent_work_running) {
    pending_urgent = 0;
    if (session.transfer_in_progress == 0) return;
    urgent_work_running = true;
    struct Reset {
      ~Reset() { urgent_work_running = false; }
    } reset;
    run_urgent_data_hook();
  }
}

void idle_timeout_action() {
  pending_alarm = 0;
  send_reply(421, "Timeout (%d seconds): closing control connection.", session.idle_timeout);
  if (settings.logging) {
    const std::string& name = session.credentials.name;
    log_line(LOG_INFO, "User %s timed out after %d seconds", name.empty() ? "unknown" : name.c_str(),
           session.idle_timeout);
  }
  end_session(1);
}

void lost_connection_action() {
  pending_lost_connection = 0;
  if (settings.debug) syslog(LOG_DEBUG, "lost connection");
  end_session(-1);
}

void end_of_input_action() {
  send_reply(221, "You could at least say goodbye.");
  end_session(0);
}

void fatal_signal_action(int signal_number) {
  pending_fatal_signal = 0;
  syslog(LOG_ERR, "got signal %s", strsignal(signal_number));
  end_session(-1);
}

void reset_signals_in_child() {
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGURG, SIGCHLD}) signal(s, SIG_DFL);
  alarm(0);
}

}  // namespace wharfd::server
