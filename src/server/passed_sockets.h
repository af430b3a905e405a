// Sockets handed over by a service manager (sd_listen_fds(3) protocol:
// LISTEN_PID names this process, LISTEN_FDS counts descriptors from 3 on).
// systemd with Accept=no passes listening sockets for the daemon; with
// Accept=yes but without StandardInput=socket (systemd-socket-activate -a
// without --inetd) it passes one connected socket.
#pragma once

#include <vector>

namespace wharfd::server {

// The passed descriptors, taken once: the variables are removed so that no
// session process takes them for its own.
std::vector<int> take_passed_sockets();

bool is_listening_socket(int fd);
// A connected stream socket (TCP), as a super-server hands one over.
bool is_connected_stream_socket(int fd);

}  // namespace wharfd::server
