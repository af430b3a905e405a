// Opening the data connection of a transfer: the accept of a passive
// listener, or an active connect to the client, and the preliminary reply.
#pragma once

#include <cstdint>

namespace wharfd::transfer {

// `name` is shown in the 150/125 reply; `size` is the file size, announced
// there as " (N bytes)", or -1 for none; both directions take the same
// steps, so `mode` ("w" to send, "r" to receive) changes nothing. Sets
// session.expected_size to `size` and session.bytes_transferred to 0, and
// watches the connection for the --data-timeout stall limit (stall_limit.h).
// Returns the data socket (held in session.passive_socket or
// session.data_socket), or -1 after a failure reply has been sent.
int open_data_connection(const char* name, int64_t size, const char* mode);

// Stops watching, closes the data socket of the transfer that just ended and
// resets session.data_socket and session.passive_socket to -1.
void close_data_connection();

}  // namespace wharfd::transfer
