// The standalone listener of daemon mode: detach, listen on the FTP port,
// write the pid file, and fork one session process per connection.
#pragma once

#include <string>
#include <sys/socket.h>

namespace wharfd::server {

// In a connection child: the accepted descriptor (also on 0 and 1). In the
// listener: never returns. -1 when the listener cannot be set up.
int standalone_listener(const std::string& pid_file, sockaddr* peer_address, socklen_t* peer_length);

// The listener's SIGCHLD handler: collects every ended child, errno kept.
void reap_children(int signal_number);

}  // namespace wharfd::server
