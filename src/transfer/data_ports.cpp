// The data port commands. PORT, LPRT and EPRT accept a destination only on
// the client's own host and above port 1024, so the server can never be
// used to connect to a third host or a privileged service (FTP bounce).
// PASV, EPSV and LPSV listen on the control connection's own local address,
// on a kernel-chosen port or one of --passive-ports; PASV and LPSV announce
// that address, or the one of --passive-address for a server behind NAT.
#include "transfer/data_ports.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "server/replies.h"
#include "server/session.h"
#include "transfer/effective_root.h"
#include "transfer/passive_range.h"
#include "transfer/socket_address.h"

namespace wharfd::transfer {

using server::send_reply;
using server::session;

namespace {

// A conversion runs while the grammar is still reading the line, before it
// knows whether the command will reach its action. Its failure reply waits
// here, so that the command gets exactly one final reply (none of its own
// when the login check has already refused it).
struct FailureReply {
  int code;
  std::string text;
};
std::optional<FailureReply> conversion_failure;

// True while `session.data_dest` holds a converted address that has not
// passed the peer check.
bool destination_unchecked = false;

void fail_conversion(int code, std::string text) {
  conversion_failure = FailureReply{code, std::move(text)};
  session.data_dest = SocketAddress{};
  destination_unchecked = false;
}

// Stores a converted destination. The action that checks it may never run
// (a syntax error later on the line, or no login), so until it has passed
// the check the session stays in default-port mode, and an EPRT, which
// leaves default-port mode before anything else, discards it: a third-party
// address can never become the destination of a transfer.
void store_unchecked_destination(const SocketAddress& address) {
  session.data_dest = address;
  session.use_default_port = true;
  destination_unchecked = true;
}

// The end of every PORT and LPRT conversion: the destination stored for
// the check, or the failure reply ("<what> failure: host,port") kept.
bool finish_conversion(const std::optional<SocketAddress>& address, const char* what, const char* host,
                       const char* port) {
  if (!address) {
    fail_conversion(550, std::string(what) + " failure: " + host + "," + port);
    return false;
  }
  store_unchecked_destination(*address);
  return true;
}

void close_passive_listener() {
  if (session.passive_socket != -1) {
    close(session.passive_socket);
    session.passive_socket = -1;
  }
}

// PORT and LPRT on an IPv4 host text: an IPv6 control connection needs the
// IPv4-mapped form of it.
std::optional<SocketAddress> resolve_ipv4_destination(int64_t h1, int64_t h2, int64_t h3, int64_t h4,
                                                      char (&host)[46], const char* port) {
  int family = session.peer_addr.family();
  if (family == AF_INET6) {
    std::snprintf(host, sizeof host, "::ffff:%jd.%jd.%jd.%jd", static_cast<intmax_t>(h1),
                  static_cast<intmax_t>(h2), static_cast<intmax_t>(h3), static_cast<intmax_t>(h4));
    return resolve_numeric(host, port, family, true);
  }
  std::snprintf(host, sizeof host, "%jd.%jd.%jd.%jd", static_cast<intmax_t>(h1), static_cast<intmax_t>(h2),
                static_cast<intmax_t>(h3), static_cast<intmax_t>(h4));
  return resolve_numeric(host, port, family, false);
}

// The destination must be the client's own host, on a port above 1024.
bool destination_is_peer() {
  int family = session.peer_addr.family();
  if (family != AF_INET && family != AF_INET6) return false;
  return same_host(session.data_dest, session.peer_addr) && address_port(session.data_dest) > 1024;
}

void active_command(bool logged_in, bool converted, const char* name) {
  std::optional<FailureReply> failure = std::move(conversion_failure);
  conversion_failure.reset();
  if (!logged_in) return;
  destination_unchecked = false;
  if (converted && destination_is_peer()) {
    session.use_default_port = false;
    close_passive_listener();
    send_reply(200, "%s command successful.", name);
    return;
  }
  session.use_default_port = true;
  session.data_dest = SocketAddress{};
  if (failure)
    send_reply(failure->code, "%s", failure->text.c_str());
  else
    send_reply(500, "Illegal %s Command", name);
}

bool all_bytes(const int64_t* numbers, size_t count) {
  for (size_t i = 0; i < count; i++)
    if (static_cast<uint64_t>(numbers[i]) > 255) return false;
  return true;
}

bool parse_long_ipv4(const int64_t* n) {
  if (n[0] != 4 || n[1] != 4 || n[6] != 2 || !all_bytes(n + 2, 4) || !all_bytes(n + 7, 2)) {
    fail_conversion(500, "Invalid address.");
    return false;
  }
  char host[46];
  char port[8];
  std::snprintf(port, sizeof port, "%jd", static_cast<intmax_t>(n[7] * 256 + n[8]));
  return finish_conversion(resolve_ipv4_destination(n[2], n[3], n[4], n[5], host, port), "LPRT address", host,
                           port);
}

bool parse_long_ipv6(const int64_t* n) {
  if (n[0] != 6 || n[1] != 16 || n[18] != 2 || !all_bytes(n + 2, 16) || !all_bytes(n + 19, 2)) {
    fail_conversion(500, "Invalid address.");
    return false;
  }
  char host[46];
  char port[8];
  int used = 0;
  for (int i = 0; i < 16; i++) {
    const char* separator = i > 0 && i % 2 == 0 ? ":" : "";
    used += std::snprintf(host + used, sizeof host - static_cast<size_t>(used), "%s%02jx", separator,
                          static_cast<uintmax_t>(n[2 + i]));
  }
  std::snprintf(port, sizeof port, "%jd", static_cast<intmax_t>(n[19] * 256 + n[20]));
  return finish_conversion(resolve_numeric(host, port, session.peer_addr.family(), false), "LPRT address", host,
                           port);
}

// EPRT's destination, if it names the client's host on a port above 1024:
// the resolved address itself, or the control connection's peer address
// when the client wrote the same host in the other family's notation.
std::optional<SocketAddress> eprt_destination(const SocketAddress& result) {
  const SocketAddress& peer = session.peer_addr;
  uint16_t port = address_port(result);
  if (port <= 1024) return std::nullopt;
  if (same_host(result, peer) && (peer.family() == AF_INET || peer.family() == AF_INET6)) return result;
  SocketAddress converted = peer;
  if (peer.family() == AF_INET && result.family() == AF_INET6) {
    auto inner = mapped_ipv4(result);
    auto* v4 = reinterpret_cast<const sockaddr_in*>(peer.get());
    if (!inner || std::memcmp(&*inner, &v4->sin_addr, sizeof v4->sin_addr) != 0) return std::nullopt;
  } else if (peer.family() == AF_INET6 && result.family() == AF_INET) {
    auto inner = mapped_ipv4(peer);
    auto* v4 = reinterpret_cast<const sockaddr_in*>(result.get());
    if (!inner || std::memcmp(&*inner, &v4->sin_addr, sizeof v4->sin_addr) != 0) return std::nullopt;
  } else {
    return std::nullopt;
  }
  set_address_port(converted, port);
  return converted;
}

void reply_passive(PassiveKind kind) {
  const SocketAddress& bound = session.passive_addr;
  unsigned port = address_port(bound);
  unsigned p1 = port >> 8;
  unsigned p2 = port & 0xff;
  if (kind == PassiveKind::EPSV) {
    send_reply(229, "Entering Extended Passive Mode (|||%u|)", port);
    return;
  }
  std::optional<in_addr> v4;
  if (bound.family() == AF_INET)
    v4 = reinterpret_cast<const sockaddr_in*>(bound.get())->sin_addr;
  else
    v4 = mapped_ipv4(bound);
  // Behind NAT the address the client must reach is not ours; the IPv6
  // form names our own address, as no IPv4 address can stand in it.
  if (v4 && server::settings.passive_address) v4 = server::settings.passive_address;
  if (v4) {
    auto* a = reinterpret_cast<const unsigned char*>(&*v4);
    if (kind == PassiveKind::PASV)
      send_reply(227, "Entering Passive Mode (%d,%d,%d,%d,%d,%d)", a[0], a[1], a[2], a[3], p1, p2);
    else
      send_reply(228, "Entering Long Passive Mode (4,4,%d,%d,%d,%d,2,%d,%d)", a[0], a[1], a[2], a[3], p1, p2);
    return;
  }
  const unsigned char* a = reinterpret_cast<const sockaddr_in6*>(bound.get())->sin6_addr.s6_addr;
  send_reply(228,
             "Entering Long Passive Mode (6,16,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,2,%d,%d)",
             a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14],
             a[15], p1, p2);
}

// The kernel picks the port: bound, then listening, or -1 (errno set).
int listen_on_kernel_port(int family, SocketAddress bind_address) {
  Descriptor listener(socket(family, SOCK_STREAM, 0));
  if (listener.get() < 0) return -1;
  set_address_port(bind_address, 0);
  int bound;
  {
    EffectiveRoot root;
    bound = bind(listener.get(), bind_address.get(), bind_address.length);
  }
  if (bound < 0 || listen(listener.get(), 1) < 0) return -1;
  return listener.release();
}

// The listener of a passive command, bound and listening, or -1 (errno set).
int make_passive_listener(int family) {
  const server::Settings& settings = server::settings;
  Descriptor listener(settings.passive_port_min != 0
                          ? listen_in_port_range(family, session.local_addr, settings.passive_port_min,
                                                 settings.passive_port_max)
                          : listen_on_kernel_port(family, session.local_addr));
  if (listener.get() < 0) return -1;
  session.passive_addr = SocketAddress{};
  session.passive_addr.length = sizeof session.passive_addr.storage;
  if (getsockname(listener.get(), session.passive_addr.get(), &session.passive_addr.length) < 0) return -1;
  return listener.release();
}

}  // namespace

bool parse_host_port(int64_t h1, int64_t h2, int64_t h3, int64_t h4, int64_t p1, int64_t p2) {
  conversion_failure.reset();
  // Only the low bits count: larger numbers wrap rather than fail.
  auto byte = [](int64_t n) { return static_cast<int64_t>(static_cast<uint64_t>(n) & 0xff); };
  int64_t port_number =
      static_cast<int64_t>(((static_cast<uint64_t>(p1) << 8) & 0xffff) + (static_cast<uint64_t>(p2) & 0xff));
  char host[46];
  char port[8];
  std::snprintf(port, sizeof port, "%jd", static_cast<intmax_t>(port_number));
  return finish_conversion(resolve_ipv4_destination(byte(h1), byte(h2), byte(h3), byte(h4), host, port), "Address",
                           host, port);
}

bool parse_long_host_port(const int64_t* numbers, size_t count) {
  conversion_failure.reset();
  if (count == 9) return parse_long_ipv4(numbers);
  if (count == 21) return parse_long_ipv6(numbers);
  fail_conversion(500, "Invalid address.");
  return false;
}

void port_command(bool logged_in, bool converted) { active_command(logged_in, converted, "PORT"); }

void lprt_command(bool logged_in, bool converted) { active_command(logged_in, converted, "LPRT"); }

void eprt_command(bool logged_in, int64_t d1, int family, int64_t d2, const std::string& address, int64_t d3,
                  int64_t port, int64_t d4) {
  session.use_default_port = false;
  if (destination_unchecked) {
    session.data_dest = SocketAddress{};
    destination_unchecked = false;
  }
  close_passive_listener();
  if (!logged_in) return;
  if (family <= 0) {
    send_reply(522, "Network protocol not supported, use (1,2)");
    return;
  }
  if (d1 < 33 || d1 > 126 || d2 != d1 || d3 != d1 || d4 != d1) {
    send_reply(500, "Illegal EPRT Command");
    return;
  }
  char port_text[8];
  std::snprintf(port_text, sizeof port_text, "%jd", static_cast<intmax_t>(static_cast<uint64_t>(port) % 65536));
  auto result = resolve_numeric(address.c_str(), port_text, family, false);
  std::optional<SocketAddress> destination;
  if (result) destination = eprt_destination(*result);
  if (!destination) {
    send_reply(500, "Illegal EPRT Command");
    return;
  }
  session.data_dest = *destination;
  send_reply(200, "EPRT command successful.");
}

void open_passive_listener(PassiveKind kind, int family) {
  int socket_family = kind == PassiveKind::EPSV && family > 0 ? family : session.local_addr.family();
  close_passive_listener();
  session.passive_socket = make_passive_listener(socket_family);
  if (session.passive_socket < 0) {
    server::send_error_reply(425, "Can't open passive connection");
    return;
  }
  reply_passive(kind);
}

}  // namespace wharfd::transfer
