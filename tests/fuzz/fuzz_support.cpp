// The session fixture and command loop shared by the fuzz targets.
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "command/grammar.h"
#include "command/lexer.h"
#include "server/io.h"
#include "server/replies.h"
#include "server/settings.h"
#include "server/signals.h"

namespace wharfd::fuzz {

bool session_running = false;
int fuzzing_pid = 0;
uid_t session_uids[3] = {};

server::SocketAddress make_address(const char* numeric_host, uint16_t port) {
  server::SocketAddress address;
  if (std::strchr(numeric_host, ':')) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, numeric_host, &in6->sin6_addr);
    address.length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    inet_pton(AF_INET, numeric_host, &in4->sin_addr);
    address.length = sizeof(sockaddr_in);
  }
  return address;
}

void set_control_addresses(PeerFamily family) {
  // Documentation addresses that no interface has: the binds of passive
  // listeners and active data sockets fail at once (EADDRNOTAVAIL), so no
  // transfer waits for a client that will never connect.
  const char* client = family == PeerFamily::ipv6          ? "2001:db8::2"
                       : family == PeerFamily::ipv4_mapped ? "::ffff:192.0.2.2"
                                                           : "192.0.2.2";
  const char* server = family == PeerFamily::ipv6          ? "2001:db8::1"
                       : family == PeerFamily::ipv4_mapped ? "::ffff:192.0.2.1"
                                                           : "192.0.2.1";
  server::session.peer_addr = make_address(client, 40000);
  server::session.local_addr = make_address(server, 21);
  server::session.remote_host = client;
  server::session.credentials.remote_host = client;
}

void reset_session_state() {
  server::session = server::Session{};
  server::settings = server::Settings{};
  command::lexer = command::LexerContext{};
}

int null_descriptor() {
  static int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  return fd;
}

void invariant_failed(const char* what) {
  std::fprintf(stderr, "wharfd fuzz invariant failed: %s\n", what);
  std::abort();
}

int run_session(const uint8_t* input, size_t size) {
  if (fuzzing_pid == 0) fuzzing_pid = getpid();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) invariant_failed("socketpair");
  // Inputs are bounded by -max_len well below the socket buffer, so the
  // whole stream fits before the server reads it.
  size_t written = 0;
  while (written < size) {
    ssize_t n = write(pair[0], input + written, size - written);
    if (n <= 0) invariant_failed("feeding the control connection");
    written += static_cast<size_t>(n);
  }
  shutdown(pair[0], SHUT_WR);
  // Replies are discarded; when tracing a reproducer they go to stderr.
  static const bool trace = std::getenv("WHARFD_FUZZ_TRACE") != nullptr;
  server::use_control_descriptors(pair[1], trace ? STDERR_FILENO : null_descriptor());

  int status = -1;
  getresuid(&session_uids[0], &session_uids[1], &session_uids[2]);
  session_running = true;
  try {
    command::run_command_loop();
  } catch (const SessionEnded& ended) {
    status = ended.status;
  }
  session_running = false;

  // What the process exit would have released.
  server::cancel_idle_timer();
  if (server::session.passive_socket >= 0) close(server::session.passive_socket);
  if (server::session.data_socket >= 0 && server::session.data_socket != server::session.passive_socket)
    close(server::session.data_socket);
  server::use_control_descriptors(null_descriptor(), null_descriptor());
  close(pair[0]);
  close(pair[1]);
  // The process's memory would go with it: what the session still holds is
  // freed here, so that LeakSanitizer sees only what was really lost.
  reset_session_state();
  return status;
}

}  // namespace wharfd::fuzz
