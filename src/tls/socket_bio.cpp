// send/recv with MSG_NOSIGNAL under OpenSSL's BIO interface.
#include "tls/socket_bio.h"

#include <cerrno>
#include <sys/socket.h>

namespace wharfd::tls {

namespace {

// Lets OpenSSL work on a socket through send and recv, so that writing to a closed peer gives
// EPIPE instead of a SIGPIPE. The descriptor number itself is kept in the BIO's data pointer, and
// one method table, built on first use, serves every BIO. The retry flags set here are what
// SSL_get_error later reports as WANT_READ or WANT_WRITE.
int descriptor(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

bool retryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int bio_write(BIO* bio, const char* data, int size) {
  // A flag left from an earlier call would make a real error look like a retry.
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(descriptor(bio), data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && retryable(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(descriptor(bio), data, static_cast<size_t>(size), 0);
  if (n < 0 && retryable(errno)) BIO_set_retry_read(bio);
  if (n == 0 && size > 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

int bio_puts(BIO* bio, const char* text) {
  size_t length = 0;
  while (text[length]) length++;
  return bio_write(bio, text, static_cast<int>(length));
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;  // nothing is buffered here
    // OpenSSL asks whether a read of 0 was the peer's end: only then does
    // SSL_OP_IGNORE_UNEXPECTED_EOF read a close without close_notify as
    // the end of the stream rather than a failure.
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default: return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "wharfd socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_puts(m, bio_puts);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

}  // namespace

BIO* new_socket_bio(int fd) {
  BIO* bio = BIO_new(socket_method());
  // With no destroy callback, freeing the BIO leaves the descriptor open for its owner to close.
  if (bio) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return bio;
}

}  // namespace wharfd::tls
