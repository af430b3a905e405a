// The standalone listener of daemon mode: detach (unless in the foreground),
// listen, write the pid file, tell the starter it is ready, and fork one
// session process per connection that the session limits admit.
#pragma once

#include <string>
#include <sys/socket.h>
#include <vector>

namespace wharfd::server {

// In a connection child: the accepted descriptor (also on 0 and 1). In the
// listener: returns only as a child; SIGTERM ends it with status 0. -1 when
// the listener cannot be set up (reported on the starter's standard error
// and in the log). `passed` holds listening sockets from a service manager,
// used instead of binding.
int standalone_listener(const std::string& pid_file, sockaddr* peer_address, socklen_t* peer_length,
                        const std::vector<int>& passed);

}  // namespace wharfd::server
