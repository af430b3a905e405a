/*
 * Counts sessions in two maps, one from pid to address and one from address to number, so that
 * limits can be tested by lookup. Testing changes nothing; a session counts from add until remove,
 * which needs only the pid.
 */
#include "server/session_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace wharfd::server {

// A limit of 0 or less is off. With a limit of 2, the third session is refused.
Admission SessionTable::admit(const std::string& address) const {
  if (max_sessions_ > 0 && sessions() >= max_sessions_) return Admission::too_many_sessions;
  if (max_per_address_ > 0 && sessions_from(address) >= max_per_address_) return Admission::too_many_from_address;
  return Admission::admitted;
}

void SessionTable::add(pid_t pid, const std::string& address) {
  by_pid_[pid] = address;
  by_address_[address]++;
}

void SessionTable::remove(pid_t pid) {
  auto found = by_pid_.find(pid);
  if (found == by_pid_.end()) return;
  auto count = by_address_.find(found->second);
  // The entry goes at zero, so addresses without sessions take no room.
  if (--count->second == 0) by_address_.erase(count);
  by_pid_.erase(found);
}

int SessionTable::sessions_from(const std::string& address) const {
  auto found = by_address_.find(address);
  return found == by_address_.end() ? 0 : found->second;
}

std::string address_key(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    // An IPv4 client on an IPv6 socket gets the same key as on an IPv4 one.
    if (IN6_IS_ADDR_V4MAPPED(&six))
      inet_ntop(AF_INET, &six.s6_addr[12], text, sizeof text);
    else
      inet_ntop(AF_INET6, &six, text, sizeof text);
  }
  return text;
}

}  // namespace wharfd::server
