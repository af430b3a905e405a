// The standalone listener of daemon mode: detach (unless in the foreground),
// listen, write the pid file, tell the starter it is ready, and start a
// session, a fresh exec of the server, for each connection that the session
// limits admit.
#pragma once

#include <string>
#include <sys/socket.h>
#include <vector>

namespace wharfd::server {

// Returns -1 only, when the listener cannot be set up (reported on the
// starter's standard error and in the log); SIGTERM ends it with status 0.
// `passed` holds listening sockets from a service manager, used instead of
// binding; `transfer_log` is the descriptor every session falls back on
// when it cannot open the transfer log's file again, or -1.
int standalone_listener(const std::string& pid_file, const std::vector<int>& passed, int transfer_log);

}  // namespace wharfd::server
