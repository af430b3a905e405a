// The processes that read the client's bytes. The pre-login process is
// forked by the monitor after the greeting's first lines and serves as an
// unprivileged account in an empty root; each completed login gets a new
// process, forked by the monitor, that takes the account's identity for
// good and then receives the session from the process before it. Both ask
// the monitor for everything privileged (auth::LoginBackend over their
// channel).
#pragma once

#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "auth/login.h"
#include "privsep/identity.h"

namespace wharfd::privsep {

// The greeting's texts from /etc, read by the monitor.
struct Greeting {
  std::optional<std::vector<std::string>> nologin;  // present: turn the client away
  std::optional<std::vector<std::string>> welcome;
};

// Forked from the monitor with the control connection on 0 and 1. Once its
// privileges are dropped it runs `started` (the features that take over
// the connection, such as implicit TLS), then greets.
[[noreturn]] void become_pre_login_process(int monitor_channel, const Identity& account, const Greeting& greeting,
                                           void (*started)());

// A login process as the monitor sees it: its pid and channel, and the
// hand-over end for the old serving process; or why its set-up failed.
struct LoginProcess {
  pid_t pid = -1;
  int channel = -1;
  int handover = -1;
  std::optional<auth::SetupFailure> failure;
};

// A candidate: the next login process, forked by the monitor once USER is
// answered and before any PASS is read, so that the fork and the part of
// the set-up that needs no decision overlap the password check. It holds
// only its channel and hand-over end and waits, as root, for the go that
// names the identity to take. pid -1: there is none (the fork failed).
LoginProcess start_candidate(int old_channel);
// Kills and reaps the candidate, if any, and closes its ends.
void discard_candidate(LoginProcess& candidate);
// Closes the ends of a candidate already reaped.
void forget_candidate(LoginProcess& candidate);

// Sets the checked account (the monitor's credentials) up: sends the
// candidate its go, or where there is none (or it is gone) forks the process
// as a whole, and waits until it has taken the identity or failed to. The
// candidate is used up either way. `old_channel` is closed in the child.
LoginProcess start_login_process(int old_channel, LoginProcess& candidate);

}  // namespace wharfd::privsep
