// The standalone listener of daemon mode: detach (unless in the foreground),
// listen, write the pid file, tell the starter it is ready, and hand each
// connection that the session limits admit to a session forked ahead.
#pragma once

#include <string>
#include <sys/socket.h>
#include <vector>

namespace wharfd::server {

// In a spare (spare_slot.h): its end of the socket pair on which its
// connection comes. In the listener: returns only as a spare; SIGTERM ends
// it with status 0. -1 when the listener cannot be set up (reported on the
// starter's standard error and in the log). `passed` holds listening
// sockets from a service manager, used instead of binding.
int standalone_listener(const std::string& pid_file, const std::vector<int>& passed);

}  // namespace wharfd::server
