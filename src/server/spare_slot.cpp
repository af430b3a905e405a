// The socket pair between the listener and its spare carries one message:
// the peer address as the payload and the connection as SCM_RIGHTS.
#include "server/spare_slot.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <sys/socket.h>
#include <unistd.h>

namespace wharfd::server {

namespace {

// The listener blocks its signals outside its wait. An unused spare takes
// the default actions instead: a stopping signal ends it before it has
// logged anything, and its pre-login process follows (parent-death signal).
void take_spare_signals() {
  sigset_t listener_signals;
  sigemptyset(&listener_signals);
  for (int s : {SIGCHLD, SIGTERM, SIGINT}) {
    // The default action is set before the signal is unblocked, so one that arrived since the fork
    // meets it and not a handler inherited from the listener.
    signal(s, SIG_DFL);
    sigaddset(&listener_signals, s);
  }
  sigprocmask(SIG_UNBLOCK, &listener_signals, nullptr);
}

}  // namespace

Spare fork_spare() {
  Spare spare;
  int ends[2];
  // SOCK_SEQPACKET keeps message boundaries, so one recvmsg takes the whole hand-over or, once the
  // other end is closed, returns 0.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) < 0) return spare;
  pid_t pid = fork();
  if (pid < 0) {
    close(ends[0]);
    close(ends[1]);
    return spare;
  }
  if (pid == 0) {
    // If the spare kept this copy open, it would never see the end of the stream after the
    // listener closes its own.
    close(ends[0]);
    take_spare_signals();
    return Spare{0, ends[1]};
  }
  close(ends[1]);
  return Spare{pid, ends[0]};
}

bool hand_connection(const Spare& spare, int connection, const sockaddr* peer, socklen_t peer_length) {
  if (spare.pid <= 0) return false;
  sockaddr_storage address{};
  std::memcpy(&address, peer, peer_length <= sizeof address ? peer_length : sizeof address);
  // The message has a fixed size: an IPv4 peer still sends the full sockaddr_storage, with 16 as
  // the length, so the receiver can detect a short message by size alone.
  iovec parts[2] = {{&address, sizeof address}, {&peer_length, sizeof peer_length}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = parts;
  header.msg_iovlen = 2;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &connection, sizeof connection);
  for (;;) {
    // MSG_DONTWAIT keeps a full queue from stalling the listener, and MSG_NOSIGNAL turns a
    // vanished spare into an EPIPE error instead of SIGPIPE. The caller still owns its copy of the
    // connection either way.
    ssize_t sent = sendmsg(spare.end, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return true;
    if (errno != EINTR) return false;
  }
}

void release_spare(Spare& spare) {
  if (spare.end >= 0) close(spare.end);
  spare = Spare{};
}

void dismiss_spare(Spare& spare) {
  // The guard matters: kill with pid -1 would signal every process it may reach, and with 0 the
  // caller's own group.
  if (spare.pid > 0) kill(spare.pid, SIGKILL);
  release_spare(spare);
}

int receive_connection(int end, sockaddr* peer, socklen_t* peer_length) {
  sockaddr_storage address{};
  socklen_t length = 0;
  iovec parts[2] = {{&address, sizeof address}, {&length, sizeof length}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = parts;
  header.msg_iovlen = 2;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t received;
  do received = recvmsg(end, &header, MSG_CMSG_CLOEXEC);
  while (received < 0 && errno == EINTR);
  int connection = -1;
  const cmsghdr* rights = received > 0 ? CMSG_FIRSTHDR(&header) : nullptr;
  if (rights && rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS &&
      rights->cmsg_len == CMSG_LEN(sizeof(int)))
    std::memcpy(&connection, CMSG_DATA(rights), sizeof connection);
  const bool whole = received == static_cast<ssize_t>(sizeof address + sizeof length) &&
                     !(header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && length <= *peer_length;
  // recvmsg has already installed the descriptor in this process, so rejecting the message must
  // also close it or it would leak.
  if (connection >= 0 && !whole) {
    close(connection);
    connection = -1;
  }
  if (connection < 0) return -1;
  std::memcpy(peer, &address, length);
  *peer_length = length;
  return connection;
}

}  // namespace wharfd::server
