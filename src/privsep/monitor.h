// The monitor: the process that the super-server or the daemon started. It
// stays root for the whole session and never reads a byte of the client's:
// after the greeting it holds no descriptor of the control or a data
// connection, only its channel to the serving process. It answers a fixed
// table of requests (below), each checked against the session's state; a
// request out of order or malformed ends the session with a LOG_ERR line.
// It holds the PAM transaction, writes the wtmp records, forks the process
// of each login, and when the serving process ends (or is killed, or the
// monitor gets a termination signal) it performs the logout and ends with
// the serving process's status.
//
// What a compromise gains: of the pre-login process, an unprivileged
// account (nobody) in an empty root with a system-call filter, and the
// right to ask the table's questions (brute force is capped by the
// monitor's own failure count); of a post-login process, the logged-in
// account inside its root, which it had anyway; of the monitor, root.
#pragma once

#include <string>
#include <sys/types.h>

#include "privsep/channel.h"

namespace wharfd::privsep {

enum class LoginState {
  no_user,           // nothing asked yet, or the last attempt failed
  user_given,        // the policy ran for a name; PASS may follow
  password_checked,  // PASS succeeded; only the login itself may follow
  logged_in,         // a serving process of the account holds the session
  closing,           // the sixth failure or a fatal set-up failure: nothing more
};

struct Monitor {
  LoginState state = LoginState::no_user;
  int channel = -1;     // to the serving process
  pid_t serving = -1;   // the serving process
  int failures = 0;     // failed PASS and set-up attempts since the last login
  bool restricted_login = false;
};

enum class RequestOutcome { answered, violation };

// Handles one received message from the serving process: checks it against
// the request table and the state, acts, and answers on `monitor.channel`.
// On a violation `why` says what was wrong and nothing was answered.
RequestOutcome handle_request(Monitor& monitor, Received& received, std::string& why);

// The rest of the monitor's life: serves the pre-login process `serving`
// over `channel` and the processes of later logins, then ends the session.
[[noreturn]] void run_monitor(int channel, pid_t serving);

// Installs the monitor's own signal handling (termination signals and
// SIGCHLD recorded, the session's other signals ignored).
void install_monitor_signal_handlers();

}  // namespace wharfd::privsep
