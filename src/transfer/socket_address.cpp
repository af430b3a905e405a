// Socket-address helpers of the data channel.
#include "transfer/socket_address.h"

#include <cstring>
#include <netdb.h>

namespace wharfd::transfer {

// Takes the first entry getaddrinfo returns; a host name instead of a numeric address fails
// without a name lookup and yields nothing.
std::optional<SocketAddress> resolve_numeric(const char* host, const char* port, int family, bool v4_mapped) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  // With family AF_INET6, AI_V4MAPPED lets IPv4 text a.b.c.d come back as ::ffff:a.b.c.d.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (v4_mapped ? AI_V4MAPPED : 0);
  addrinfo* results = nullptr;
  if (getaddrinfo(host, port, &hints, &results) != 0 || results == nullptr) return std::nullopt;
  SocketAddress address;
  socklen_t length = results->ai_addrlen;
  // Keeps the copy inside the storage, whatever length the resolver reports.
  if (length > sizeof address.storage) length = sizeof address.storage;
  std::memcpy(&address.storage, results->ai_addr, length);
  address.length = length;
  // The bytes are already copied, so the returned address does not depend on the freed list.
  freeaddrinfo(results);
  return address;
}

uint16_t address_port(const SocketAddress& address) {
  switch (address.family()) {
    case AF_INET: return ntohs(reinterpret_cast<const sockaddr_in*>(address.get())->sin_port);
    case AF_INET6: return ntohs(reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_port);
    default: return 0;
  }
}

void set_address_port(SocketAddress& address, uint16_t port) {
  switch (address.family()) {
    case AF_INET: reinterpret_cast<sockaddr_in*>(address.get())->sin_port = htons(port); break;
    case AF_INET6: reinterpret_cast<sockaddr_in6*>(address.get())->sin6_port = htons(port); break;
    default: break;
  }
}

bool same_host(const SocketAddress& a, const SocketAddress& b) {
  // An IPv4 address and its IPv4-mapped IPv6 form count as different hosts here, so callers must
  // bring both to one form first.
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(a.get());
    auto* y = reinterpret_cast<const sockaddr_in*>(b.get());
    return std::memcmp(&x->sin_addr, &y->sin_addr, sizeof x->sin_addr) == 0;
  }
  if (a.family() == AF_INET6) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(a.get());
    auto* y = reinterpret_cast<const sockaddr_in6*>(b.get());
    return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  // Two addresses of some other family never match, even when their bytes are identical.
  return false;
}

std::optional<in_addr> mapped_ipv4(const SocketAddress& address) {
  if (address.family() != AF_INET6) return std::nullopt;
  auto* v6 = reinterpret_cast<const sockaddr_in6*>(address.get());
  if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return std::nullopt;
  in_addr v4;
  // The last four of the sixteen bytes hold the IPv4 address, in network order like in_addr, so no
  // byte swap is needed.
  std::memcpy(&v4, &v6->sin6_addr.s6_addr[12], sizeof v4);
  return v4;
}

}  // namespace wharfd::transfer
