// The client's name as the session shows it (log, wtmp, PAM_RHOST, STAT).
// The answers of a reverse lookup come from the client's own reverse zone,
// so the monitor, which is root, parses none of them: a short-lived child
// with the unprivileged account does the lookup and the forward check, and
// the monitor takes from it only a bounded, plain host name.
//
//   const PeerName peer = find_peer_name(session.peer_addr, account);
//   syslog(LOG_INFO, "%s", peer.shown().c_str());
#pragma once

#include <string>
#include <string_view>

#include "privsep/identity.h"
#include "server/session.h"

namespace wharfd::privsep {

struct PeerName {
  std::string address;  // the numeric form, as getnameinfo writes it
  std::string name;     // empty unless the forward lookup gave the address back
  const std::string& shown() const { return name.empty() ? address : name; }
};

// The reverse lookup, with NI_NAMEREQD, and the forward check, in a child
// that takes `account`; on any failure of the child, or without an answer
// within a time limit, the name stays empty.
PeerName find_peer_name(const server::SocketAddress& peer, const Identity& account);

// A name the monitor accepts from the child: letters, digits, '-', '.' and
// '_', shorter than NI_MAXHOST, not empty.
bool is_plain_host_name(std::string_view name);

}  // namespace wharfd::privsep
