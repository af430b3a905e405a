// The control connection's SSL object as a transport of the control
// buffers (server/io.h), and the turn into the relay at a login.
#include "tls/control_tls.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "server/io.h"
#include "server/signals.h"
#include "tls/context.h"
#include "tls/control_relay.h"
#include "tls/socket_bio.h"

namespace wharfd::tls {

namespace {

SSL* control_ssl = nullptr;
int relay_end = -1;  // the relay's end of the pair handed on at a login

int clamped(size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// What an SSL call that returned `result` means as a recv(2) or send(2)
// result: -1 with EAGAIN and `wanted` set when it is to be tried again.
ssize_t failed_call(int result, short& wanted) {
  switch (SSL_get_error(control_ssl, result)) {
    case SSL_ERROR_WANT_READ:
      wanted = POLLIN;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      wanted = POLLOUT;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN: return 0;  // the client's close_notify
    case SSL_ERROR_SYSCALL:
      // A TCP end without close_notify: the client is gone all the same.
      if (errno == 0 || errno == ECONNRESET || errno == EPIPE) return 0;
      [[fallthrough]];
    default:
      syslog(LOG_NOTICE, SSL_is_init_finished(control_ssl) ? "TLS error on the control connection: %s"
                                                             : "TLS handshake on the control connection failed: %s",
             last_tls_error().c_str());
      errno = EPROTO;
      return -1;
  }
}

ssize_t receive(void* buffer, size_t size, short& wanted) {
  int n = SSL_read(control_ssl, buffer, clamped(size));
  return n > 0 ? n : failed_call(n, wanted);
}

ssize_t send(const void* data, size_t size, short& wanted) {
  int n = SSL_write(control_ssl, data, clamped(size));
  if (n > 0) return n;
  ssize_t result = failed_call(n, wanted);
  // A closed connection cannot take the reply: a failed write, as on a socket.
  if (result == 0) errno = EPIPE;
  return result == 0 ? -1 : result;
}

size_t buffered() { return static_cast<size_t>(SSL_pending(control_ssl)); }

// close_notify, then the TCP end; the client's own close_notify is not
// waited for.
void finish() {
  if (SSL_is_init_finished(control_ssl)) (void)SSL_shutdown(control_ssl);
  ::shutdown(0, SHUT_WR);
}

const server::ControlTransport transport{receive, send, buffered, finish};

}  // namespace

bool start_control_tls(void (*announce)()) {
  if (!context()) return false;
  SSL* ssl = SSL_new(context());
  BIO* bio = ssl ? new_socket_bio(0) : nullptr;
  if (!bio) {
    if (ssl) SSL_free(ssl);
    return false;
  }
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  if (announce) announce();
  control_ssl = ssl;
  // Waits are the control buffers' (with the idle limit), never a recv's.
  int flags = ::fcntl(0, F_GETFL);
  if (flags >= 0) ::fcntl(0, F_SETFL, flags | O_NONBLOCK);
  (void)::fcntl(0, F_SETOWN, 0);  // urgent data is meaningless inside TLS
  // From here this process holds the session's keys: no core file, no
  // ptrace by a process of the same account.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  server::use_control_transport(&transport);
  server::set_control_lines_urgent(true);  // the login's process reads a plain stream without TCP urgent data
  return true;
}

int control_connection_for_handover() {
  if (!control_ssl) return 0;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) return -1;
  relay_end = ends[1];
  return ends[0];
}

void relay_after_handover() {
  if (!control_ssl) return;
  server::use_control_transport(nullptr);
  // The session's signals and idle limit are the login's process's now.
  server::reset_signals_in_child();
  signal(SIGPIPE, SIG_IGN);
  // Like the session's last replies, the relay may outlive the monitor.
  (void)::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
  // The client's socket stays on descriptor 0, the plain end becomes 1;
  // everything else (the monitor's channel, the end handed on, the log) goes.
  closelog();
  if (::dup2(relay_end, 1) < 0) _exit(1);
  ::close_range(2, ~0U, 0);
  int status = relay_control_connection(control_ssl, 0, 1);
  SSL_free(control_ssl);
  _exit(status);
}

}  // namespace wharfd::tls
