// The daemon listener's record of its session processes: which pid serves
// which client address. The limits are applied from it before a session
// process is forked, so a refused client costs the listener one accept, one
// short write and one close.
//
//   SessionTable table{10, 2};
//   if (table.admit("192.0.2.7") == Admission::admitted) table.add(pid, "192.0.2.7");
//   ... on SIGCHLD: table.remove(pid);
#pragma once

#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

namespace wharfd::server {

enum class Admission { admitted, too_many_sessions, too_many_from_address };

class SessionTable {
 public:
  // 0 means no limit.
  SessionTable(int max_sessions, int max_per_address)
      : max_sessions_(max_sessions), max_per_address_(max_per_address) {}

  Admission admit(const std::string& address) const;
  void add(pid_t pid, const std::string& address);
  // Unknown pids (a lister child that was not ours to count) are ignored.
  void remove(pid_t pid);

  int sessions() const { return static_cast<int>(by_pid_.size()); }
  int sessions_from(const std::string& address) const;
  int max_sessions() const { return max_sessions_; }
  int max_per_address() const { return max_per_address_; }

 private:
  int max_sessions_;
  int max_per_address_;
  std::map<pid_t, std::string> by_pid_;
  std::map<std::string, int> by_address_;
};

// The numeric form of a client address for counting: an IPv4 client seen
// through a dual-stack socket (::ffff:192.0.2.7) counts as 192.0.2.7.
std::string address_key(const sockaddr* address);

}  // namespace wharfd::server
