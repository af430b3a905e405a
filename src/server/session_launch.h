// How the daemon's listener starts a session: a fresh exec of the server's
// own program with the connection on descriptors 0 and 1, as a super-server
// starts one. A fork alone would give every session the listener's
// address-space layout and stack canary, so a leak in one session would
// tell an attacker the addresses of all the others.
//
// What a session needs of its listener crosses the exec explicitly: the
// command line as it was given, the process name, the listener's transfer
// log on descriptor 3 and whether log lines are copied to standard error;
// the last three in one environment variable that the session takes and
// clears before anything else runs.
//
//   SessionLauncher launcher(transfer_log, session_mask);   // the listener, once ready
//   pid_t pid = launcher.launch(connection);                 // -1 with errno
//
//   std::optional<ListenerHandOver> from = take_listener_hand_over();  // the session, first
#pragma once

#include <csignal>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace wharfd::server {

class SessionLauncher {
 public:
  // `transfer_log`: the listener's descriptor of it, or -1. `session_mask`:
  // the signal mask a session starts with (the listener blocks its own
  // signals outside its wait). Reads the command line and the process name
  // and copies the environment as they are now.
  SessionLauncher(int transfer_log, const sigset_t& session_mask);
  SessionLauncher(const SessionLauncher&) = delete;
  SessionLauncher& operator=(const SessionLauncher&) = delete;

  // Starts the session of `connection` (the listener keeps its own copy);
  // its pid, or -1 with errno when the process could not be started.
  pid_t launch(int connection) const;

 private:
  int transfer_log_;
  sigset_t session_mask_;
  std::vector<std::string> arguments_, environment_;
  std::vector<char*> argv_, envp_;
};

struct ListenerHandOver {
  int transfer_log = -1;              // the listener's, to fall back on
  bool log_copied_to_stderr = false;  // a foreground listener's log lines
};

// In a session the listener started: what it handed over, and the process
// name is the listener's again. Nothing in any other process. Once: the
// variable is removed.
std::optional<ListenerHandOver> take_listener_hand_over();

}  // namespace wharfd::server
