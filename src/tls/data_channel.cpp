// One SSL object per data connection, made at the handshake and freed when
// the connection closes.
#include "tls/data_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <ctime>
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <syslog.h>

#include "server/io.h"
#include "server/replies.h"
#include "server/session.h"
#include "server/settings.h"
#include "tls/context.h"
#include "tls/protection.h"
#include "tls/socket_bio.h"
#include "tls/tls_settings.h"
#include "transfer/copy_io.h"

namespace wharfd::tls {

namespace {

// What one receive from a protected data connection may take.
constexpr size_t data_read_ahead = 256 * 1024;

SSL* data_ssl = nullptr;
int data_fd = -1;
std::string last_failure;  // OpenSSL's reason for the last failed call

void free_data_ssl() {
  if (data_ssl) SSL_free(data_ssl);
  data_ssl = nullptr;
  data_fd = -1;
}

bool refuse(const std::string& reason) {
  free_data_ssl();
  server::send_reply(425, "Can't secure data connection: %s.", reason.c_str());
  return false;
}

// An SSL result as the copy loops read it: EAGAIN with the events to wait
// for, 0 for the end of the data, or a failure with an errno that names it.
ssize_t translate(int result, short* wait_events) {
  int saved = errno;
  switch (SSL_get_error(data_ssl, result)) {
    case SSL_ERROR_WANT_READ:
      *wait_events = POLLIN;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      *wait_events = POLLOUT;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN: return 0;
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      errno = saved != 0 ? saved : EPIPE;
      return -1;
    default:
      last_failure = last_tls_error();
      if (server::settings.debug) syslog(LOG_DEBUG, "data connection TLS: %s", last_failure.c_str());
      errno = EPROTO;
      return -1;
  }
}

bool permit() { return data_connection_allowed(); }

// The handshake's time limit: --data-timeout's when set, otherwise the idle
// limit. Its end costs the transfer (a 425), not the session: the client is
// waiting for the transfer command's reply, not idle.
timespec handshake_deadline() {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += server::settings.data_timeout > 0 ? server::settings.data_timeout : server::session.idle_timeout;
  return deadline;
}

bool covers(int fd) { return data_ssl && fd == data_fd; }

// Every record that the last read from the socket brought is decrypted
// into the caller's buffer, not only the first: an upload is then written
// to its file in large blocks instead of one write per 16 KiB record.
ssize_t read_data(void* buffer, size_t size, short* wait_events) {
  errno = 0;
  size = std::min<size_t>(size, 1 << 30);
  int n = SSL_read(data_ssl, buffer, static_cast<int>(size));
  if (n <= 0) return translate(n, wait_events);
  size_t total = static_cast<size_t>(n);
  while (total < size && SSL_has_pending(data_ssl)) {
    n = SSL_read(data_ssl, static_cast<char*>(buffer) + total, static_cast<int>(size - total));
    if (n <= 0) {
      // A record not yet whole, or a failure that the next read meets again.
      ERR_clear_error();
      break;
    }
    total += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(total);
}

ssize_t write_data(const void* data, size_t size, short* wait_events) {
  errno = 0;
  int n = SSL_write(data_ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 30)));
  if (n > 0) return n;
  ssize_t result = translate(n, wait_events);
  if (result == 0) {
    errno = EPIPE;  // the client closed the protected stream mid-transfer
    return -1;
  }
  return result;
}

void release() {
  if (!data_ssl) return;
  // One attempt at close_notify, without waiting: an aborted transfer's
  // client may have stopped reading long ago.
  int flags = ::fcntl(data_fd, F_GETFL);
  if (flags >= 0) ::fcntl(data_fd, F_SETFL, flags | O_NONBLOCK);
  (void)SSL_shutdown(data_ssl);
  ERR_clear_error();
  free_data_ssl();
}

bool secure(int fd) {
  if (!protection.data_private) return true;
  return secure_data_socket(fd);
}

const transfer::DataProtection layer = {permit, secure, covers, read_data, write_data, release};

}  // namespace

const transfer::DataProtection& data_channel_layer() { return layer; }

bool secure_data_socket(int fd) {
  free_data_ssl();
  ERR_clear_error();
  data_ssl = SSL_new(context());
  BIO* bio = data_ssl ? new_socket_bio(fd) : nullptr;
  if (!bio) return refuse("no memory");
  SSL_set_bio(data_ssl, bio, bio);
  data_fd = fd;
  // Under TLS 1.3 each data connection gives the client one ticket of its
  // own: curl offers the newest session it holds and uses each TLS 1.3
  // session once, so without it every second transfer would be a full
  // handshake, and refused. A client that ends an upload without
  // close_notify has still ended it (as with vsftpd's default).
  SSL_set_num_tickets(data_ssl, 1);
  SSL_set_options(data_ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Reading ahead, one receive from the socket takes many records at once.
  SSL_set_read_ahead(data_ssl, 1);
  SSL_set_default_read_buffer_len(data_ssl, data_read_ahead);
  SSL_set_accept_state(data_ssl);

  transfer::NonBlocking non_blocking(fd);
  const timespec deadline = handshake_deadline();
  bool secured = false;
  for (;;) {
    errno = 0;
    int result = SSL_accept(data_ssl);
    if (result == 1) {
      secured = true;
      break;
    }
    short wait_events = POLLIN;
    if (translate(result, &wait_events) >= 0 || errno != EAGAIN) break;  // a failure
    if (!server::wait_for_descriptor(fd, wait_events, &deadline)) {
      errno = ETIMEDOUT;
      break;
    }
  }
  if (!secured) {
    std::string reason = errno == EPROTO ? "TLS handshake failed (" + last_failure + ")" : std::strerror(errno);
    return refuse(reason);
  }
  if (!SSL_session_reused(data_ssl) && !tls_settings.accept_unreused_sessions) {
    syslog(LOG_NOTICE, "data connection from %s refused: TLS session not resumed from the control connection",
           server::session.remote_host.c_str());
    return refuse("TLS session of the control connection not reused");
  }
  return true;
}

}  // namespace wharfd::tls
