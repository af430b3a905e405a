// Opening the data connection of a transfer. A passive listener takes one
// connection, and only from the client's own host (no port theft); the
// active path connects from the control connection's local address to the
// destination the port commands checked, or to the client's control address.
#include "transfer/data_connection.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <string>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "server/io.h"
#include "server/replies.h"
#include "server/session.h"
#include "server/signals.h"
#include "transfer/data_protection.h"
#include "transfer/socket_address.h"
#include "transfer/stall_limit.h"

namespace wharfd::transfer {

using server::send_reply;
using server::session;

namespace {

// After the n-th failed bind the wait is n seconds.
constexpr int bind_attempts = 11;
constexpr int connect_attempts = 19;
constexpr unsigned connect_retry_seconds = 5;

std::string size_text(int64_t size) {
  if (size == -1) return "";
  char text[32];
  std::snprintf(text, sizeof text, " (%" PRId64 " bytes)", size);
  return text;
}

void reply_opening(const char* name, const std::string& sizes) {
  send_reply(150, "Opening %s mode data connection for '%s'%s.",
             session.transfer_type == server::transfer_type_ascii ? "ASCII" : "BINARY", name, sizes.c_str());
}

void set_throughput_tos(int fd) {
  int tos = IPTOS_THROUGHPUT;
  if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) < 0)
    syslog(LOG_WARNING, "setsockopt (IP_TOS): %m");
}

// The listener is closed before the reply, so that a client who has read
// the reply finds the port closed.
int fail_passive() {
  close(session.passive_socket);
  session.passive_socket = -1;
  send_reply(425, "Can't open data connection.");
  return -1;
}

int accept_passive(const char* name, const std::string& sizes) {
  SocketAddress from;
  from.length = sizeof from.storage;
  // The idle limit guards the wait: a client that never connects ends the
  // session with the time-out reply (one that leaves ends it at once).
  // With --data-timeout a client that does not connect within it gets 425
  // and keeps its session, like one whose transfer stalls.
  server::arm_idle_timer();
  int fd = server::accept_connection(session.passive_socket, from.get(), &from.length, connection_deadline());
  server::cancel_idle_timer();
  if (fd < 0) return fail_passive();
  if (!same_host(from, session.peer_addr)) {
    close(fd);
    return fail_passive();
  }
  close(session.passive_socket);
  session.passive_socket = fd;
  if (from.family() == AF_INET) {
    int tos = IPTOS_THROUGHPUT;
    (void)setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  }
  int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  reply_opening(name, sizes);
  return fd;
}

// The 425 reply for a socket that could not be made or bound, naming the
// local address the connection would have left from.
int fail_data_socket(int error, const SocketAddress& source) {
  char host[1025] = "";
  char service[8] = "";
  // Inside a changed root there is no name service to ask and the lookup
  // fails outright; the numeric form still names the address.
  if (getnameinfo(source.get(), source.length, host, sizeof host, service, sizeof service, NI_NUMERICSERV) != 0)
    getnameinfo(source.get(), source.length, host, sizeof host, service, sizeof service,
                NI_NUMERICHOST | NI_NUMERICSERV);
  send_reply(425, "Can't create data socket (%s,%s): %s.", host, service, std::strerror(error));
  return -1;
}

bool bind_with_retries(int fd, const SocketAddress& source) {
  for (int attempt = 1;; attempt++) {
    if (bind(fd, source.get(), source.length) == 0) return true;
    if (errno != EADDRINUSE || attempt == bind_attempts) return false;
    server::sleep_seconds(static_cast<unsigned>(attempt));
  }
}

int connect_active(const char* name, const std::string& sizes) {
  if (session.use_default_port) session.data_dest = session.peer_addr;
  session.use_default_port = true;  // an explicit destination serves one transfer only

  SocketAddress source = session.local_addr;
  if (source.family() == AF_INET || source.family() == AF_INET6) set_address_port(source, 0);

  // A kernel-chosen port needs no privilege: the session binds as itself.
  Descriptor data(socket(session.local_addr.family(), SOCK_STREAM, 0));
  int on = 1;
  if (data.get() < 0 || setsockopt(data.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
      !bind_with_retries(data.get(), source)) {
    int error = errno;
    data.reset();
    return fail_data_socket(error, source);
  }
  if (session.local_addr.family() == AF_INET) set_throughput_tos(data.get());

  session.data_socket = data.release();
  for (int attempt = 1;; attempt++) {
    if (server::connect_socket(session.data_socket, session.data_dest.get(), session.data_dest.length,
                               connection_deadline()) == 0)
      break;
    if (errno != EADDRINUSE || attempt == connect_attempts) {
      server::send_error_reply(425, "Can't build data connection");
      close(session.data_socket);
      session.data_socket = -1;
      return -1;
    }
    server::sleep_seconds(connect_retry_seconds);
  }
  reply_opening(name, sizes);
  return session.data_socket;
}

}  // namespace

namespace {

int make_data_connection(const char* name, const std::string& sizes) {
  if (session.passive_socket != -1) return accept_passive(name, sizes);
  if (session.data_socket != -1) {
    send_reply(125, "Using existing data connection for '%s'%s.", name, sizes.c_str());
    session.use_default_port = true;
    return session.data_socket;
  }
  return connect_active(name, sizes);
}

}  // namespace

int open_data_connection(const char* name, int64_t size, const char* /*mode*/) {
  // PROTECTION HOOK: a protection layer may refuse the transfer before the
  // connection is made, and secures it after the preliminary reply.
  const DataProtection* layer = data_protection();
  if (layer && !layer->permit()) return -1;
  session.expected_size = size;
  session.bytes_transferred = 0;
  std::string sizes = size_text(size);
  stop_watching_data_connection();
  int fd = make_data_connection(name, sizes);
  if (fd >= 0) watch_data_connection(fd);
  if (fd >= 0 && layer && !layer->secure(fd)) {
    close_data_connection();
    return -1;
  }
  return fd;
}

void close_data_connection() {
  if (const DataProtection* layer = data_protection()) layer->release();
  stop_watching_data_connection();
  if (session.passive_socket >= 0) close(session.passive_socket);
  if (session.data_socket >= 0 && session.data_socket != session.passive_socket) close(session.data_socket);
  session.passive_socket = -1;
  session.data_socket = -1;
}

}  // namespace wharfd::transfer
