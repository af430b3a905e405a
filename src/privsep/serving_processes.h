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

// Forks the login process of the checked account, which forgets the
// monitor's memory of the account and waits on its channel, as root, for
// the go that names the identity to take (anything else ends it without a
// report). `old_channel` is closed in the child.
LoginProcess fork_login_process(int old_channel);

// Sets the checked account (the monitor's record) up: forks the login
// process, sends it its go and waits until it has taken the identity or
// failed to.
LoginProcess start_login_process(int old_channel);

}  // namespace wharfd::privsep
