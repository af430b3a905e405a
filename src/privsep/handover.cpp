// The hand-over message: plain fields in a fixed order, then the texts.
#include "privsep/handover.h"

#include <algorithm>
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

bool send_session_state(int fd, int connection) {
  server::control_flush();
  Message m(MessageType::handover);
  m.put_number(session.idle_timeout);
  m.put_number(session.login_failures);
  m.put_number(session.transfer_type);
  m.put_number(session.transfer_form);
  m.put_number(session.use_default_port ? 1 : 0);
  m.put_number(command::lexer.syntax_error_count);
  m.put_number(session.passive_socket >= 0 ? 1 : 0);
  put_address(m, session.data_dest);
  put_address(m, session.passive_addr);
  m.put_bytes(session.user, sizeof session.user);
  m.put_bytes(session.urgent_line, sizeof session.urgent_line);
  m.put_number(session.rename_from ? 1 : 0);
  m.put_text(session.rename_from.value_or(""));
  m.put_number(server::control_lines_urgent() ? 1 : 0);
  m.put_number(tls::protection.control_secure ? 1 : 0);
  m.put_number(tls::protection.buffer_size_set ? 1 : 0);
  m.put_number(tls::protection.data_private ? 1 : 0);
  std::string unread = server::control_take_unread_input();
  // The TLS sessions by id go along as far as the message has room.
  const size_t used = std::min(m.bytes().size() + 2 * sizeof(int64_t) + unread.size(), message_size_limit);
  m.put_text(tls::sessions_for_handover(std::min(handed_over_sessions_limit, message_size_limit - used)));
  m.put_text(unread);
  std::vector<int> descriptors{connection};
  if (session.passive_socket >= 0) descriptors.push_back(session.passive_socket);
  const bool sent = send_message(fd, m, descriptors);
  m.wipe();  // the TLS sessions' master secrets
  return sent;
}

bool receive_session_state(int fd) {
  Received r = receive_message(fd);
  auto discard = [&r] {
    for (int d : r.descriptors) close(d);
    return false;
  };
  if (r.status != Received::Status::ok || r.message.type() != MessageType::handover || r.descriptors.empty())
    return discard();
  Message& m = r.message;
  session.idle_timeout = static_cast<int>(m.take_number());
  session.login_failures = static_cast<int>(m.take_number());
  session.transfer_type = static_cast<int>(m.take_number());
  session.transfer_form = static_cast<int>(m.take_number());
  session.use_default_port = m.take_number() != 0;
  command::lexer.syntax_error_count = static_cast<int>(m.take_number());
  const bool passive = m.take_number() != 0;
  take_address(m, session.data_dest);
  take_address(m, session.passive_addr);
  m.take_bytes(session.user, sizeof session.user);
  session.user[sizeof session.user - 1] = '\0';
  m.take_bytes(session.urgent_line, sizeof session.urgent_line);
  session.urgent_line[sizeof session.urgent_line - 1] = '\0';
  const bool renaming = m.take_number() != 0;
  std::string rename_from = m.take_text();
  const bool lines_urgent = m.take_number() != 0;
  tls::protection.control_secure = m.take_number() != 0;
  tls::protection.buffer_size_set = m.take_number() != 0;
  tls::protection.data_private = m.take_number() != 0;
  std::string tls_sessions = m.take_text();
  std::string unread = m.take_text();
  if (!m.well_formed() || !m.at_end() || r.descriptors.size() != (passive ? 2u : 1u)) return discard();
  if (renaming) session.rename_from = std::move(rename_from);
  tls::adopt_handed_over_sessions(tls_sessions);
  std::fill(tls_sessions.begin(), tls_sessions.end(), '\0');
  m.wipe();
  session.restart_offset = 0;
  const int connection = r.descriptors[0];
  if (dup2(connection, 0) < 0 || dup2(connection, 1) < 0) return discard();
  if (connection > 1) close(connection);
  session.passive_socket = passive ? r.descriptors[1] : -1;
  session.data_socket = -1;
  server::use_control_descriptors(0, 1);
  // Through a TLS relay no TCP urgent data arrives: urgent lines are found in the stream.
  if (lines_urgent) server::set_control_lines_urgent(true);
  if (!unread.empty()) server::control_unread(unread.data(), unread.size());
  return true;
}

}  // namespace wharfd::privsep
