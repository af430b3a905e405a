// Socket-address helpers of the data channel: numeric address parsing, the
// host comparison behind the anti-bounce and anti-theft checks, ports, and a
// descriptor owner for sockets that are not yet handed to the session.
#pragma once

#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <unistd.h>

#include "server/session.h"

namespace wharfd::transfer {

using server::SocketAddress;

// Numeric host and service text to a stream socket address of `family`
// (AI_NUMERICHOST | AI_NUMERICSERV, plus AI_V4MAPPED when asked).
std::optional<SocketAddress> resolve_numeric(const char* host, const char* port, int family, bool v4_mapped);

// The port in host order; 0 for families without one.
uint16_t address_port(const SocketAddress& address);
void set_address_port(SocketAddress& address, uint16_t port);

// True when both are of the same family (IPv4 or IPv6) and their 4- or
// 16-byte host addresses are equal; the ports are not compared.
bool same_host(const SocketAddress& a, const SocketAddress& b);

// The IPv4 address inside ::ffff:a.b.c.d, or nothing for any other address.
std::optional<in_addr> mapped_ipv4(const SocketAddress& address);

// Owns a descriptor until it is released to whoever keeps it.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      int saved = errno;  // keep the failure that made us give the socket up
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace wharfd::transfer
