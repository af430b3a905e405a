// Finds the local host's canonical name: gethostname, then a forward and a
// reverse lookup; the plain name when either lookup fails.
#include "server/host_name.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace wharfd::server {

namespace {

std::optional<std::string> system_host_name() {
  std::vector<char> buffer;
  for (;;) {
    errno = 0;
    try {
      buffer.resize(buffer.size() + 256);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return std::nullopt;
    }
    int result = gethostname(buffer.data(), buffer.size());
    if (result == 0 && std::memchr(buffer.data(), '\0', buffer.size())) return std::string(buffer.data());
    // Success without a terminator may mean a cut-off name, and ENAMETOOLONG says so outright;
    // both go round again with 256 more bytes, so a 300-character name would fit on the second
    // pass, at 512.
    if (result == 0 || errno == ENAMETOOLONG) continue;
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> local_host_name() {
  std::optional<std::string> plain = system_host_name();
  if (!plain) return plain;
  addrinfo hints{};
  // Restricts the forward lookup to IPv4, so a host with only IPv6 addresses keeps its plain name.
  hints.ai_family = AF_INET;
  addrinfo* results = nullptr;
  if (getaddrinfo(plain->c_str(), nullptr, &hints, &results) != 0) return plain;
  char canonical[NI_MAXHOST];
  // Only the first address is looked up. Without NI_NAMEREQD, an address with no name would come
  // back as numeric text and pass for a canonical name.
  int found = getnameinfo(results->ai_addr, results->ai_addrlen, canonical, sizeof canonical, nullptr, 0,
                          NI_NAMEREQD);
  freeaddrinfo(results);
  if (found == 0) return std::string(canonical);
  return plain;
}

}  // namespace wharfd::server
