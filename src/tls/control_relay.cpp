// The control relay: a poll loop over two non-blocking descriptors with one
// bounded buffer per direction, so that neither side can make the relay
// block while the other waits for it.
#include "tls/control_relay.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <syslog.h>

#include "tls/context.h"

namespace wharfd::tls {

namespace {

// Per direction; a command line or a reply line is far smaller, and a
// HELP listing fits in a few of these.
constexpr size_t relay_buffer_limit = 64 * 1024;
// How long the relay waits, after the serving process has ended, for a
// client that does not take the last replies.
constexpr int closing_linger_ms = 10 * 1000;

void set_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// What an SSL call asks to wait for before it is tried again; `room`: the
// client's side was left unread because its buffer was full, and is to be
// read again as soon as the buffer drains.
enum class Want { nothing, read, write, room, failed, ended };

Want classify(SSL* ssl, int result) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ: return Want::read;
    case SSL_ERROR_WANT_WRITE: return Want::write;
    case SSL_ERROR_ZERO_RETURN: return Want::ended;
    case SSL_ERROR_SYSCALL:
      // A TCP end without close_notify: the client is gone all the same.
      if (errno == 0 || errno == ECONNRESET || errno == EPIPE) return Want::ended;
      return Want::failed;
    default: return Want::failed;
  }
}

short events_for(Want want) {
  if (want == Want::read) return POLLIN;
  if (want == Want::write) return POLLOUT;
  return 0;
}

class Relay {
 public:
  Relay(SSL* ssl, int tcp, int plain) : ssl_(ssl), tcp_(tcp), plain_(plain) {}
  int run();

 private:
  bool handshake();
  bool client_to_buffer();
  bool buffer_to_client();
  void buffer_to_plain();
  void plain_to_buffer();
  void finish_client();

  SSL* ssl_;
  int tcp_;
  int plain_;
  std::string to_plain_;   // decrypted, on its way to the serving process
  std::string to_client_;  // replies, on their way into TLS records
  bool handshake_done_ = false;
  bool client_ended_ = false;
  bool plain_write_shut_ = false;
  bool serving_ended_ = false;
  Want read_wants_ = Want::nothing;
  Want write_wants_ = Want::nothing;
  Want handshake_wants_ = Want::nothing;
};

bool Relay::handshake() {
  int result = SSL_accept(ssl_);
  if (result == 1) {
    handshake_done_ = true;
    handshake_wants_ = Want::nothing;
    return true;
  }
  handshake_wants_ = classify(ssl_, result);
  if (handshake_wants_ == Want::read || handshake_wants_ == Want::write) return true;
  syslog(LOG_NOTICE, "TLS handshake on the control connection failed: %s", last_tls_error().c_str());
  return false;
}

bool Relay::client_to_buffer() {
  read_wants_ = Want::nothing;
  while (!client_ended_ && to_plain_.size() < relay_buffer_limit) {
    char block[16 * 1024];
    size_t room = std::min(sizeof block, relay_buffer_limit - to_plain_.size());
    int n = SSL_read(ssl_, block, static_cast<int>(room));
    if (n > 0) {
      to_plain_.append(block, static_cast<size_t>(n));
      continue;
    }
    Want want = classify(ssl_, n);
    if (want == Want::ended) {
      client_ended_ = true;
      break;
    }
    if (want == Want::failed) {
      syslog(LOG_NOTICE, "TLS error on the control connection: %s", last_tls_error().c_str());
      return false;
    }
    read_wants_ = want;
    break;
  }
  if (read_wants_ == Want::nothing && !client_ended_) read_wants_ = Want::room;
  return true;
}

bool Relay::buffer_to_client() {
  write_wants_ = Want::nothing;
  while (!to_client_.empty()) {
    int n = SSL_write(ssl_, to_client_.data(), static_cast<int>(to_client_.size()));
    if (n > 0) {
      to_client_.erase(0, static_cast<size_t>(n));
      continue;
    }
    Want want = classify(ssl_, n);
    if (want == Want::ended || want == Want::failed) return false;  // nobody left to read the replies
    write_wants_ = want;
    break;
  }
  return true;
}

void Relay::buffer_to_plain() {
  while (!to_plain_.empty()) {
    ssize_t n = ::send(plain_, to_plain_.data(), to_plain_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      to_plain_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The serving process is gone; what the client sent has no reader.
    to_plain_.clear();
    serving_ended_ = true;
    break;
  }
  if (client_ended_ && to_plain_.empty() && !plain_write_shut_) {
    ::shutdown(plain_, SHUT_WR);  // the serving process reads the end of its input
    plain_write_shut_ = true;
  }
}

void Relay::plain_to_buffer() {
  while (!serving_ended_ && to_client_.size() < relay_buffer_limit) {
    char block[16 * 1024];
    size_t room = std::min(sizeof block, relay_buffer_limit - to_client_.size());
    ssize_t n = ::recv(plain_, block, room, 0);
    if (n > 0) {
      to_client_.append(block, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    serving_ended_ = true;
  }
}

void Relay::finish_client() {
  // close_notify, then the TCP end; the client's own close_notify is not
  // waited for (nothing more is read).
  if (handshake_done_) (void)SSL_shutdown(ssl_);
  ::shutdown(tcp_, SHUT_WR);
}

int Relay::run() {
  set_non_blocking(tcp_);
  set_non_blocking(plain_);
  for (;;) {
    if (!handshake_done_) {
      if (!handshake()) return 1;
    }
    // Each direction is read, then written, in one round.
    if (handshake_done_ && !client_to_buffer()) return 1;
    buffer_to_plain();
    plain_to_buffer();
    if (handshake_done_ && !buffer_to_client()) return 1;
    if (serving_ended_ && (to_client_.empty() || !handshake_done_)) {
      finish_client();
      return 0;
    }
    if (client_ended_ && serving_ended_) {
      finish_client();
      return 0;
    }
    // Room made on the way to the serving process is read into at once:
    // what the client sent may already wait inside the TLS object, where no
    // poll on its socket would see it.
    if (read_wants_ == Want::room && to_plain_.size() < relay_buffer_limit) continue;

    pollfd fds[2] = {{tcp_, 0, 0}, {plain_, 0, 0}};
    if (!handshake_done_) {
      fds[0].events = events_for(handshake_wants_);
    } else {
      fds[0].events = static_cast<short>(events_for(read_wants_) | events_for(write_wants_));
    }
    // The plain end is watched whenever a buffer can move, including room
    // that the TLS side made in this round.
    if (!to_plain_.empty()) fds[1].events |= POLLOUT;
    if (!serving_ended_ && to_client_.size() < relay_buffer_limit) fds[1].events |= POLLIN;
    // A descriptor with nothing to wait for is left out: a hang-up on it
    // would end every wait at once. Ends show up as reads of 0 or failed
    // writes, never from the poll flags.
    for (pollfd& p : fds)
      if (p.events == 0) p.fd = -1;
    // With the serving process gone, only the last replies are left to go.
    int timeout = serving_ended_ ? closing_linger_ms : -1;
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return 1;
    if (ready == 0) {
      finish_client();
      return 0;
    }
  }
}

}  // namespace

int relay_control_connection(SSL* ssl, int tcp, int plain) { return Relay(ssl, tcp, plain).run(); }

}  // namespace wharfd::tls
