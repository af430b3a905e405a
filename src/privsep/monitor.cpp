// The monitor's request table and its life after the greeting.
//
//   request  | allowed in state                      | fields               | effect
//   ---------+---------------------------------------+----------------------+------------------------------
//   user     | any but closing; not after a          | name, at most 1024   | logs an earlier login out,
//            | guest or change-root login            | bytes                | runs the account policy
//   pass     | user_given, fewer than 6 failures     | password, at most    | crypt or the PAM conversation
//            |                                       | 1024 bytes           |
//   log_in   | password_checked                      | none                 | login record, the process of
//            |                                       |                      | the account, the hand-over
//
// Anything else, a message cut or longer than its limit, or a field left
// over, is a violation. Each request's fields are those of its type in
// messages.h, decoded before its handler runs.
#include "privsep/monitor.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "auth/login.h"
#include "privsep/failure_pacing.h"
#include "privsep/idle_memory.h"
#include "privsep/login_authority.h"
#include "privsep/messages.h"
#include "privsep/serving_processes.h"
#include "server/session.h"

namespace wharfd::privsep {

namespace {

constexpr unsigned bit(LoginState state) { return 1u << static_cast<unsigned>(state); }

using Action = RequestOutcome (*)(Monitor&, Message&, std::string&);

struct RequestRule {
  MessageType type;
  unsigned allowed_states;
  Action action;
};

bool answer(Monitor& monitor, const Message& m, const std::vector<int>& descriptors = {}) {
  return send_message(monitor.channel, m, descriptors);
}

void forget(UserRequest& request) { explicit_bzero(request.name.data(), request.name.size()); }
void forget(PassRequest& request) { explicit_bzero(request.password.data(), request.password.size()); }
void forget(LogInRequest&) {}

// Every request passes its decode before its handler runs: the fields
// within their limits, nothing left over. The decoded copy is wiped after
// the handler (login processes are copies of this memory: no password
// stays in it).
template <typename Request, RequestOutcome (*handler)(Monitor&, Request&, std::string&)>
RequestOutcome decoded(Monitor& monitor, Message& message, std::string& why) {
  Request request;
  if (!decode(message, request)) {
    why = "malformed request (type " + std::to_string(static_cast<int>(message.type())) + ")";
    return RequestOutcome::violation;
  }
  const RequestOutcome outcome = handler(monitor, request, why);
  forget(request);
  return outcome;
}

RequestOutcome on_user(Monitor& monitor, UserRequest& request, std::string& why) {
  if (monitor.state == LoginState::logged_in && monitor.restricted_login) {
    why = "USER after a restricted login";
    return RequestOutcome::violation;
  }
  auth::UserVerdict verdict = decide_user(request.name.c_str());
  monitor.state = LoginState::user_given;
  answer(monitor, encode(verdict));
  return RequestOutcome::answered;
}

RequestOutcome on_pass(Monitor& monitor, PassRequest& request, std::string& why) {
  if (monitor.failures >= auth::login_failure_limit) {
    why = "PASS after the last tolerated failure";
    return RequestOutcome::violation;
  }
  // A failed PASS is answered at a fixed time whatever made it fail (and
  // after --fail-delay); the pacing is here, where the serving process
  // cannot leave it out.
  const FailurePacing pacing;
  auth::PassVerdict verdict = decide_password(request.password.c_str());
  explicit_bzero(request.password.data(), request.password.size());
  if (!verdict.accepted) pacing.wait();
  if (verdict.accepted) {
    monitor.state = LoginState::password_checked;
  } else {
    monitor.failures++;
    monitor.state = monitor.failures >= auth::login_failure_limit ? LoginState::closing : LoginState::no_user;
  }
  answer(monitor, encode(verdict));
  return RequestOutcome::answered;
}

RequestOutcome on_log_in(Monitor& monitor, LogInRequest&, std::string&) {
  monitor.restricted_login = account_restricted();
  record_login();
  LoginProcess started = start_login_process(monitor.channel);
  if (started.failure) {
    log_out();
    monitor.failures++;
    monitor.state = started.failure->ends_session ? LoginState::closing : LoginState::no_user;
    answer(monitor, encode(LoginOutcome{started.failure}));
    return RequestOutcome::answered;
  }
  answer(monitor, encode(LoginOutcome{}), {started.handover});
  close(started.handover);
  // From here the new process serves; the old one hands over and ends.
  close(monitor.channel);
  monitor.channel = started.channel;
  monitor.serving = started.pid;
  monitor.state = LoginState::logged_in;
  monitor.failures = 0;
  return RequestOutcome::answered;
}

constexpr unsigned any_open_state =
    bit(LoginState::no_user) | bit(LoginState::user_given) | bit(LoginState::password_checked) | bit(LoginState::logged_in);

constexpr RequestRule request_table[] = {
    {MessageType::user, any_open_state, decoded<UserRequest, on_user>},
    {MessageType::pass, bit(LoginState::user_given), decoded<PassRequest, on_pass>},
    {MessageType::log_in, bit(LoginState::password_checked), decoded<LogInRequest, on_log_in>},
};

}  // namespace

RequestOutcome handle_request(Monitor& monitor, Received& received, std::string& why) {
  for (int d : received.descriptors) close(d);
  received.descriptors.clear();
  switch (received.status) {
    case Received::Status::ok: break;
    case Received::Status::oversize: why = "request longer than any the monitor takes"; return RequestOutcome::violation;
    case Received::Status::end_of_stream: why = "end of the channel"; return RequestOutcome::violation;
    case Received::Status::error: why = std::string("channel: ") + std::strerror(errno); return RequestOutcome::violation;
  }
  Message& request = received.message;
  for (const RequestRule& rule : request_table) {
    if (rule.type != request.type()) continue;
    if ((rule.allowed_states & bit(monitor.state)) == 0) {
      request.wipe();
      why = "request out of order (type " + std::to_string(static_cast<int>(rule.type)) + " in state " +
            std::to_string(static_cast<int>(monitor.state)) + ")";
      return RequestOutcome::violation;
    }
    const RequestOutcome outcome = rule.action(monitor, request, why);
    request.wipe();
    return outcome;
  }
  why = "unknown request (type " + std::to_string(static_cast<int>(request.type())) + ")";
  request.wipe();
  return RequestOutcome::violation;
}

namespace {

volatile sig_atomic_t pending_termination = 0;
volatile sig_atomic_t pending_child = 0;

void record_termination(int signal_number) { pending_termination = signal_number; }
void record_child(int) { pending_child = 1; }

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Killed: the session ended without its own word, as a lost one does.
  return 255;
}

// Every way out of the monitor passes here, or through stop_serving first.
[[noreturn]] void end_monitored_session(int exit_code) {
  log_out();
  _exit(exit_code & 0xff);
}

// Waits for the serving process to be gone (reaping any other child).
int wait_for_serving(pid_t serving) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid == serving) return status;
    if (pid < 0 && errno != EINTR) return 0;
  }
}

[[noreturn]] void stop_serving(Monitor& monitor, int exit_code) {
  if (monitor.serving > 0) {
    kill(monitor.serving, SIGKILL);
    wait_for_serving(monitor.serving);
  }
  end_monitored_session(exit_code);
}

// Reaps ended children; true with the status when the serving one is among
// them.
bool reap_children(Monitor& monitor, int& serving_status) {
  bool ended = false;
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return ended;
    if (pid == monitor.serving) {
      ended = true;
      serving_status = status;
    }
  }
}

}  // namespace

void install_monitor_signal_handlers() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = record_termination;
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaction(s, &action, nullptr);
  action.sa_handler = record_child;
  action.sa_flags = SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
  for (int s : {SIGPIPE, SIGURG, SIGALRM}) signal(s, SIG_IGN);
  alarm(0);
}

void run_monitor(int channel, pid_t serving) {
  // From here on the monitor keeps its own record of the login.
  begin_account(server::session);
  Monitor monitor;
  monitor.channel = channel;
  monitor.serving = serving;
  sigset_t waited;
  sigemptyset(&waited);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&waited, s);
  sigset_t open_mask;
  sigprocmask(SIG_BLOCK, &waited, &open_mask);
  bool released = false;  // memory given back since the last login
  for (;;) {
    if (pending_termination) {
      syslog(LOG_ERR, "got signal %s", strsignal(pending_termination));
      stop_serving(monitor, 255);
    }
    if (pending_child) {
      pending_child = 0;
      int status = 0;
      if (reap_children(monitor, status)) end_monitored_session(exit_code_of(status));
    }
    pollfd ready{monitor.channel, POLLIN, 0};
    // A completed login leaves the monitor nothing to do until the next
    // USER or the end of the session; once the session has stayed quiet
    // for a moment (short sessions never get there) it gives back what it
    // no longer runs.
    const bool may_release = monitor.state == LoginState::logged_in && !released;
    const timespec quiet_moment{0, 50 * 1000 * 1000};
    const int ready_count = ppoll(&ready, 1, may_release ? &quiet_moment : nullptr, &open_mask);
    if (ready_count == 0 && may_release) {
      release_idle_memory();
      released = true;
    }
    if (ready_count <= 0) continue;
    Received received = receive_message(monitor.channel);
    if (received.status == Received::Status::end_of_stream) {
      // The serving process has ended or is ending.
      end_monitored_session(exit_code_of(wait_for_serving(monitor.serving)));
    }
    std::string why;
    if (handle_request(monitor, received, why) == RequestOutcome::violation) {
      syslog(LOG_ERR, "monitor: %s; ending the session", why.c_str());
      stop_serving(monitor, 1);
    }
    if (monitor.state != LoginState::logged_in) released = false;
  }
}

}  // namespace wharfd::privsep
