// The go message's fields, in one order for both ends.
#include "privsep/login_order.h"

#include <cstring>

namespace wharfd::privsep {

// Packs a session's credentials and login line into a go message and unpacks them at the other
// end. Both functions list the same fields in the same order, and nothing in the message names
// them, so the lists must change together. Unpacking works on a local copy and stores it only once
// the whole message has proved good, so a false result leaves the session untouched.
Message login_order(const server::Session& session) {
  const server::Credentials& c = session.credentials;
  Message m(MessageType::go);
  m.put_text(c.name);
  m.put_text(c.start_dir);
  m.put_text(c.home_dir);
  m.put_text(c.shell);
  m.put_text(c.remote_host);
  // The flag tells an empty message from none at all, which the text alone could not.
  m.put_number(c.message ? 1 : 0);
  m.put_text(c.message.value_or(""));
  m.put_text(c.anonymous_ident);
  m.put_number(c.uid);
  m.put_number(c.gid);
  m.put_number(c.guest ? 1 : 0);
  m.put_number(c.change_root ? 1 : 0);
  m.put_number(c.logged_in ? 1 : 0);
  m.put_number(c.denied ? 1 : 0);
  m.put_number(c.expired);
  m.put_number(static_cast<int64_t>(c.auth_method));
  m.put_text(session.login_line);
  return m;
}

bool apply_login_order(Message& order, server::Session& session) {
  if (order.type() != MessageType::go) return false;
  server::Credentials c;
  c.name = order.take_text();
  c.start_dir = order.take_text();
  c.home_dir = order.take_text();
  c.shell = order.take_text();
  c.remote_host = order.take_text();
  const bool has_message = order.take_number() != 0;
  std::string message = order.take_text();
  if (has_message) c.message = std::move(message);
  c.anonymous_ident = order.take_text();
  c.uid = static_cast<uid_t>(order.take_number());
  c.gid = static_cast<gid_t>(order.take_number());
  c.guest = order.take_number() != 0;
  c.change_root = order.take_number() != 0;
  c.logged_in = order.take_number() != 0;
  c.denied = order.take_number() != 0;
  c.expired = static_cast<unsigned>(order.take_number());
  c.auth_method = static_cast<server::AuthMethod>(order.take_number());
  const std::string login_line = order.take_text();
  // The login line must be shorter than its array, so that at least one zero byte remains after
  // it.
  if (!order.well_formed() || !order.at_end() || login_line.size() >= sizeof session.login_line) return false;
  session.credentials = std::move(c);
  // Clearing the whole array supplies that terminator and removes the tail of a longer earlier
  // line.
  std::memset(session.login_line, 0, sizeof session.login_line);
  std::memcpy(session.login_line, login_line.data(), login_line.size());
  return true;
}

}  // namespace wharfd::privsep
