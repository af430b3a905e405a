// The hand-over message: plain fields in a fixed order, then the texts.
#include "privsep/handover.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "command/lexer.h"
#include "privsep/channel.h"
#include "privsep/message_fields.h"
#include "server/io.h"
#include "server/session.h"
#include "tls/protection.h"
#include "tls/resumable_sessions.h"

namespace wharfd::privsep {

using server::session;

namespace {

// The control connection's session by id takes about 130 bytes.
constexpr size_t handed_over_sessions_limit = 1024;

}  // namespace

// The order of the puts is the whole format: no field carries a tag, so a field added, moved or
// resized here needs the same change in decode.
Message encode(const HandedOverState& state) {
  Message m(MessageType::handover);
  m.put_number(state.idle_timeout);
  m.put_number(state.login_failures);
  m.put_number(state.transfer_type);
  m.put_number(state.transfer_form);
  m.put_number(state.use_default_port ? 1 : 0);
  m.put_number(state.syntax_error_count);
  m.put_number(state.passive ? 1 : 0);
  put_address(m, state.data_dest);
  put_address(m, state.passive_addr);
  // The full array travels, whatever the length of the name in it, so decode can take a fixed
  // size.
  m.put_bytes(state.user, sizeof state.user);
  m.put_bytes(state.urgent_line, sizeof state.urgent_line);
  put_optional(m, state.rename_from);
  m.put_number(state.lines_urgent ? 1 : 0);
  m.put_number(state.control_secure ? 1 : 0);
  m.put_number(state.buffer_size_set ? 1 : 0);
  m.put_number(state.data_private ? 1 : 0);
  m.put_text(state.tls_sessions);
  m.put_text(state.unread);
  return m;
}

// Takes are not checked one by one: a take past the end only marks the message, and the single
// test at the end covers them all.
bool decode(Message& m, size_t descriptors, HandedOverState& state) {
  if (m.type() != MessageType::handover) return false;
  HandedOverState s;
  s.idle_timeout = static_cast<int>(m.take_number());
  s.login_failures = static_cast<int>(m.take_number());
  s.transfer_type = static_cast<int>(m.take_number());
  s.transfer_form = static_cast<int>(m.take_number());
  s.use_default_port = m.take_number() != 0;
  s.syntax_error_count = static_cast<int>(m.take_number());
  s.passive = m.take_number() != 0;
  take_address(m, s.data_dest);
  take_address(m, s.passive_addr);
  m.take_bytes(s.user, sizeof s.user);
  // The sender's bytes need not contain a terminator, so the last one is forced to zero before the
  // array is used as a string.
  s.user[sizeof s.user - 1] = '\0';
  m.take_bytes(s.urgent_line, sizeof s.urgent_line);
  s.urgent_line[sizeof s.urgent_line - 1] = '\0';
  s.rename_from = take_optional(m);
  s.lines_urgent = m.take_number() != 0;
  s.control_secure = m.take_number() != 0;
  s.buffer_size_set = m.take_number() != 0;
  s.data_private = m.take_number() != 0;
  s.tls_sessions = m.take_text();
  s.unread = m.take_text();
  // Leftover bytes are refused as well as missing ones. The descriptor count is tied to the
  // passive flag here because apply indexes descriptors[1] on the strength of that flag alone.
  if (!m.well_formed() || !m.at_end() || descriptors != (s.passive ? 2u : 1u)) {
    explicit_bzero(s.tls_sessions.data(), s.tls_sessions.size());
    return false;
  }
  state = std::move(s);
  return true;
}

namespace {

// Leaves unread and tls_sessions empty; send_session_state fills them, the latter only once the
// size of the rest is known.
HandedOverState state_of_this_process() {
  HandedOverState s;
  s.idle_timeout = session.idle_timeout;
  s.login_failures = session.login_failures;
  s.transfer_type = session.transfer_type;
  s.transfer_form = session.transfer_form;
  s.use_default_port = session.use_default_port;
  s.syntax_error_count = command::lexer.syntax_error_count;
  // A descriptor number means nothing in another process, so only the fact that a listener is open
  // is recorded; the socket itself goes along as a descriptor.
  s.passive = session.passive_socket >= 0;
  s.data_dest = session.data_dest;
  s.passive_addr = session.passive_addr;
  std::memcpy(s.user, session.user, sizeof s.user);
  std::memcpy(s.urgent_line, session.urgent_line, sizeof s.urgent_line);
  s.rename_from = session.rename_from;
  s.lines_urgent = server::control_lines_urgent();
  s.control_secure = tls::protection.control_secure;
  s.buffer_size_set = tls::protection.buffer_size_set;
  s.data_private = tls::protection.data_private;
  return s;
}

// The session record of the new process, its connection on 0 and 1.
bool apply(HandedOverState& s, const std::vector<int>& descriptors) {
  session.idle_timeout = s.idle_timeout;
  session.login_failures = s.login_failures;
  session.transfer_type = s.transfer_type;
  session.transfer_form = s.transfer_form;
  session.use_default_port = s.use_default_port;
  command::lexer.syntax_error_count = s.syntax_error_count;
  session.data_dest = s.data_dest;
  session.passive_addr = s.passive_addr;
  std::memcpy(session.user, s.user, sizeof session.user);
  std::memcpy(session.urgent_line, s.urgent_line, sizeof session.urgent_line);
  if (s.rename_from) session.rename_from = std::move(s.rename_from);
  tls::protection.control_secure = s.control_secure;
  tls::protection.buffer_size_set = s.buffer_size_set;
  tls::protection.data_private = s.data_private;
  tls::adopt_handed_over_sessions(s.tls_sessions);
  explicit_bzero(s.tls_sessions.data(), s.tls_sessions.size());
  session.restart_offset = 0;
  const int connection = descriptors[0];
  // When the connection already arrived as 0 or 1, dup2 onto itself changes nothing, and the close
  // below must spare it; any higher number is a surplus copy once both calls succeed.
  if (dup2(connection, 0) < 0 || dup2(connection, 1) < 0) return false;
  if (connection > 1) close(connection);
  session.passive_socket = s.passive ? descriptors[1] : -1;
  session.data_socket = -1;
  server::use_control_descriptors(0, 1);
  // Through a TLS relay no TCP urgent data arrives: urgent lines are found in the stream.
  if (s.lines_urgent) server::set_control_lines_urgent(true);
  if (!s.unread.empty()) server::control_unread(s.unread.data(), s.unread.size());
  return true;
}

}  // namespace

bool send_session_state(int fd, int connection) {
  // Replies still buffered here must go out before the other process starts writing to the same
  // connection.
  server::control_flush();
  HandedOverState state = state_of_this_process();
  state.unread = server::control_take_unread_input();
  // The TLS sessions by id go along as far as the message has room.
  const size_t used = std::min(encode(state).bytes().size(), message_size_limit);
  state.tls_sessions = tls::sessions_for_handover(std::min(handed_over_sessions_limit, message_size_limit - used));
  Message m = encode(state);
  explicit_bzero(state.tls_sessions.data(), state.tls_sessions.size());
  std::vector<int> descriptors{connection};
  // The connection goes first and the listener second, the positions apply reads them from.
  if (state.passive) descriptors.push_back(session.passive_socket);
  const bool sent = send_message(fd, m, descriptors);
  m.wipe();  // the TLS sessions' master secrets
  return sent;
}

bool receive_session_state(int fd) {
  Received r = receive_message(fd);
  // Received descriptors belong to this process, so each failure path has to close them; returning
  // false lets callers return the call itself.
  auto discard = [&r] {
    for (int d : r.descriptors) close(d);
    return false;
  };
  HandedOverState state;
  // The status is tested first, so decode sees only a message that arrived whole.
  if (r.status != Received::Status::ok || !decode(r.message, r.descriptors.size(), state)) return discard();
  r.message.wipe();
  if (!apply(state, r.descriptors)) return discard();
  return true;
}

}  // namespace wharfd::privsep
