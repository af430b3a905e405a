// What a session keeps across a login, carried from the serving process
// that ends to the one that takes over: the control connection with its
// unread input, the passive listener if one is open, and the command state
// (type, form, idle time, failure count, a pending rename, data port,
// urgent text, the TLS protection level). The old process sends it over a socket pair that the
// monitor handed it and whose other end the new process holds, so the
// monitor never holds the connection itself. The connection may be any
// stream socket (a relay's plain-text end too).
//
// The message is decoded into a HandedOverState first (pure: bytes in, a
// struct out) and only then applied to the process (its descriptors, the
// session record, the TLS sessions).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "privsep/channel.h"
#include "server/session.h"

namespace wharfd::privsep {

struct HandedOverState {
  int idle_timeout = 0;
  int login_failures = 0;
  int transfer_type = 0;
  int transfer_form = 0;
  bool use_default_port = true;
  int syntax_error_count = 0;
  bool passive = false;  // a passive listener rides beside the connection
  server::SocketAddress data_dest;
  server::SocketAddress passive_addr;
  char user[sizeof server::Session::user] = {};                // zero-terminated once decoded
  char urgent_line[sizeof server::Session::urgent_line] = {};  // zero-terminated once decoded
  std::optional<std::string> rename_from;
  bool lines_urgent = false;
  bool control_secure = false;
  bool buffer_size_set = false;
  bool data_private = false;
  std::string tls_sessions;  // DER, as tls/resumable_sessions.h hands them over
  std::string unread;        // read from the connection and not yet consumed
};

Message encode(const HandedOverState& state);
// False, with `state` untouched, unless `m` is one whole hand-over that
// matches `descriptors` (the connection, and the passive listener when it
// says there is one).
bool decode(Message& m, size_t descriptors, HandedOverState& state);

// Sends the state and the descriptors over `fd`, `connection` as the
// control connection; false on failure.
bool send_session_state(int fd, int connection);
// Receives them into this process: the connection becomes descriptors 0
// and 1. False when nothing or something malformed arrived.
bool receive_session_state(int fd);

}  // namespace wharfd::privsep
