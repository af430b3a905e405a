// The monitor side of a spare session (daemon mode, server/spare_slot.h).
// The spare forks its pre-login process before any client has come, so
// that the process has taken its identity, empty root and filter by then;
// the connection, and what the monitor learnt of it at start-up (addresses,
// names, the greeting's texts from /etc), follow over their channel once
// the listener has handed it over. After that the session runs exactly as
// one whose pre-login process was forked with the connection in place.
#pragma once

#include <sys/types.h>

#include "privsep/identity.h"
#include "privsep/serving_processes.h"

namespace wharfd::privsep {

struct SparePreLogin {
  pid_t pid = -1;
  int channel = -1;  // the monitor's end
};

// Forks the pre-login process (become_spare_pre_login_process); exits
// when it cannot.
SparePreLogin fork_spare_pre_login(const Identity& account, void (*started)());

// Waits for the listener's connection and puts it on descriptors 0 and 1,
// its peer address into the session. When the listener or the pre-login
// process is gone first, the spare ends here, before anything is logged.
void await_connection(int listener_end, const SparePreLogin& pre_login);

// Once the connection's start-up is done: passes the connection and the
// greeting to the pre-login process, lets go of the connection, tells the
// process to greet and monitors the session.
[[noreturn]] void pass_session_to_pre_login(const SparePreLogin& pre_login, const Greeting& greeting);

// The monitor keeps descriptors 0 and 1 taken, by /dev/null, so that
// nothing else lands there once the connection is the serving process's.
void let_go_of_connection();

// In the pre-login process: the connection onto 0 and 1, the session's
// start-up fields and the greeting; false when nothing usable came.
bool receive_connection_from_monitor(int channel, Greeting& greeting);

}  // namespace wharfd::privsep
