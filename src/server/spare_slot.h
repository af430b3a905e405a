// The spare session of daemon mode, as the listener keeps it: one session
// monitor forked ahead of the next connection, so that its start-up and its
// pre-login process's confinement are done before a client waits for them.
// The listener hands an admitted connection (and its peer address) to the
// spare over a socket pair, counts the spare from then on as that session,
// and forks the next spare. An unused spare is no session: it is never
// counted, and ends without a trace when the listener stops or drops it.
//
//   Spare spare = fork_spare();
//   if (spare.pid == 0) ... this is the spare: wait_for_connection(spare.end, ...)
//   ...
//   if (hand_connection(spare, fd, peer, length)) table.add(spare.pid, address);
//   release_spare(spare);
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

namespace wharfd::server {

struct Spare {
  pid_t pid = -1;  // 0 in the spare itself; -1: none
  int end = -1;    // this side's end of the socket pair
};

// Forks a spare. In the listener: its pid and the listener's end (pid -1
// when the socket pair or the fork failed). In the child: pid 0 and the
// child's end; the child's signals are those of an unused spare (stopping
// signals end it at once).
Spare fork_spare();

// Gives the connection to the spare; false when the spare is gone.
bool hand_connection(const Spare& spare, int connection, const sockaddr* peer, socklen_t peer_length);

// Closes the listener's end (the spare then sees the end of the stream).
void release_spare(Spare& spare);
// Ends an unused spare and forgets it; its pid is still reaped as usual.
void dismiss_spare(Spare& spare);

// In the spare: receives the connection once `end` is readable. The
// descriptor, or -1 when the listener is gone or sent nothing usable.
int receive_connection(int end, sockaddr* peer, socklen_t* peer_length);

}  // namespace wharfd::server
