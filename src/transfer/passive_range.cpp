// The walk over the passive port range.
#include "transfer/passive_range.h"

#include <cerrno>
#include <ctime>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transfer/effective_root.h"
#include "transfer/socket_address.h"

namespace wharfd::transfer {

namespace {

uint32_t random_start() {
  uint32_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
  // No entropy yet (early boot): the pid and the clock still set sessions apart.
  return static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(::time(nullptr));
}

// One port tried: the listening descriptor, or -1 (errno set).
int try_port(int family, server::SocketAddress& address, uint16_t port) {
  Descriptor listener(::socket(family, SOCK_STREAM, 0));
  if (listener.get() < 0) return -1;
  // A port whose last data connection lingers in TIME_WAIT is free for a
  // listener; without this a busy small range would look exhausted.
  int on = 1;
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) return -1;
  set_address_port(address, port);
  int bound;
  {
    EffectiveRoot root;
    bound = ::bind(listener.get(), address.get(), address.length);
  }
  // With SO_REUSEADDR two sessions may both bind a port that nobody listens
  // on yet; the second listen then fails, and that port counts as taken too.
  if (bound < 0 || ::listen(listener.get(), 1) < 0) return -1;
  return listener.release();
}

}  // namespace

uint16_t range_port(uint16_t min, uint16_t max, uint32_t start, uint32_t step) {
  uint32_t size = static_cast<uint32_t>(max - min) + 1;
  return static_cast<uint16_t>(min + (start % size + step % size) % size);
}

int listen_in_port_range(int family, server::SocketAddress address, uint16_t min, uint16_t max) {
  const uint32_t size = static_cast<uint32_t>(max - min) + 1;
  const uint32_t start = random_start();
  for (uint32_t step = 0; step < size; step++) {
    int fd = try_port(family, address, range_port(min, max, start, step));
    if (fd >= 0) return fd;
    if (errno != EADDRINUSE) return -1;
  }
  errno = EADDRINUSE;
  return -1;
}

}  // namespace wharfd::transfer
