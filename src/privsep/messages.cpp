// Each message's fields, in one order for both ends.
#include "privsep/messages.h"

#include <cstring>
#include <utility>

#include "privsep/message_fields.h"

namespace wharfd::privsep {

namespace {

// The message was read to its end and no read ran past it.
bool whole(const Message& m) { return m.well_formed() && m.at_end(); }

// A user name or password: bounded, and a C string the policy and crypt
// can take without cutting it short.
bool acceptable_text(const std::string& text) {
  return text.size() <= text_field_limit && text.find('\0') == std::string::npos;
}

// Uses explicit_bzero because an ordinary memset on a buffer about to be destroyed may be
// optimised away. It overwrites the size() characters in place and leaves the length as it was.
void wipe(std::string& text) { explicit_bzero(text.data(), text.size()); }

// One text request (user or pass): the text, or false with nothing kept.
bool decode_text(Message& m, MessageType type, std::string& text) {
  // The type is tested before any field is taken, so a message of another type is refused without
  // being read.
  if (m.type() != type) return false;
  std::string taken = m.take_text();
  // A text of exactly 1024 bytes passes and one of 1025 is refused; an empty text passes too. The
  // refused copy is wiped because it may be a password.
  if (!whole(m) || !acceptable_text(taken)) {
    wipe(taken);
    return false;
  }
  text = std::move(taken);
  return true;
}

// With no field to take, the message is at its end only if its body is empty, so a log_in or greet
// that carries even one field is refused.
bool decode_empty(const Message& m, MessageType type) { return m.type() == type && whole(m); }

// Writes four fields in the order take_failure reads them. The callers put a success flag ahead of
// them, since nothing here marks whether a failure is present.
void put_failure(Message& m, const auth::SetupFailure& failure) {
  m.put_number(failure.code);
  m.put_text(failure.text);
  m.put_number(failure.ends_session ? 1 : 0);
  m.put_number(failure.status);
}

// Checks nothing itself: if the fields run out, the caller's whole() turns the message down and
// the half-filled failure is dropped with the caller's local result.
auth::SetupFailure take_failure(Message& m) {
  auth::SetupFailure failure;
  failure.code = static_cast<int>(m.take_number());
  failure.text = m.take_text();
  failure.ends_session = m.take_number() != 0;
  failure.status = static_cast<int>(m.take_number());
  return failure;
}

}  // namespace

Message encode(const UserRequest& request) {
  Message m(MessageType::user);
  m.put_text(request.name);
  return m;
}

bool decode(Message& m, UserRequest& request) { return decode_text(m, MessageType::user, request.name); }

// The message holds its own copy of the password, so a sender has two buffers to clear: in
// monitor_client.cpp, ask() wipes the message and ask_password() the request.
Message encode(const PassRequest& request) {
  Message m(MessageType::pass);
  m.put_text(request.password);
  return m;
}

bool decode(Message& m, PassRequest& request) { return decode_text(m, MessageType::pass, request.password); }

Message encode(const LogInRequest&) { return Message(MessageType::log_in); }

bool decode(Message& m, LogInRequest&) { return decode_empty(m, MessageType::log_in); }

Message encode(const Greet&) { return Message(MessageType::greet); }

bool decode(Message& m, Greet&) { return decode_empty(m, MessageType::greet); }

// The fields carry no names, so a change of order or number here needs the same change in the
// decode below. password_hash and pending_password are not written, even if the caller left them
// set.
Message encode(const Go& go) {
  const server::Credentials& c = go.credentials;
  Message m(MessageType::go);
  m.put_text(c.name);
  m.put_text(c.start_dir);
  m.put_text(c.home_dir);
  m.put_text(c.shell);
  m.put_text(c.remote_host);
  put_optional(m, c.message);
  m.put_text(c.anonymous_ident);
  m.put_number(c.uid);
  m.put_number(c.gid);
  m.put_number(c.guest ? 1 : 0);
  m.put_number(c.change_root ? 1 : 0);
  m.put_number(c.logged_in ? 1 : 0);
  m.put_number(c.denied ? 1 : 0);
  m.put_number(c.expired);
  m.put_number(static_cast<int64_t>(c.auth_method));
  m.put_text(go.login_line);
  return m;
}

bool decode(Message& m, Go& go) {
  if (m.type() != MessageType::go) return false;
  // Filled as a local and moved into `go` only after the last check, so a refused message changes
  // nothing for the caller.
  server::Credentials c;
  c.name = m.take_text();
  c.start_dir = m.take_text();
  c.home_dir = m.take_text();
  c.shell = m.take_text();
  c.remote_host = m.take_text();
  c.message = take_optional(m);
  c.anonymous_ident = m.take_text();
  c.uid = static_cast<uid_t>(m.take_number());
  c.gid = static_cast<gid_t>(m.take_number());
  c.guest = m.take_number() != 0;
  c.change_root = m.take_number() != 0;
  c.logged_in = m.take_number() != 0;
  c.denied = m.take_number() != 0;
  c.expired = static_cast<unsigned>(m.take_number());
  c.auth_method = static_cast<server::AuthMethod>(m.take_number());
  std::string login_line = m.take_text();
  // The bound is strict to leave room for the terminator: an array of N bytes admits N - 1
  // characters. A zero byte inside would cut the line short when it is used as a C string.
  if (!whole(m) || login_line.size() >= sizeof server::Session::login_line ||
      login_line.find('\0') != std::string::npos)
    return false;
  go.credentials = std::move(c);
  go.login_line = std::move(login_line);
  return true;
}

Message encode(const auth::UserVerdict& verdict) {
  Message m(MessageType::user_verdict);
  // Sent as the number itself, not as 0 or 1 like the flags after it, because the receiver gets
  // the policy's refusal code and not just the fact of a refusal.
  m.put_number(verdict.refused);
  m.put_number(verdict.guest ? 1 : 0);
  m.put_number(verdict.change_root ? 1 : 0);
  put_optional(m, verdict.message);
  m.put_text(verdict.account_name);
  return m;
}

bool decode(Message& m, auth::UserVerdict& verdict) {
  if (m.type() != MessageType::user_verdict) return false;
  auth::UserVerdict v;
  v.refused = static_cast<int>(m.take_number());
  v.guest = m.take_number() != 0;
  v.change_root = m.take_number() != 0;
  v.message = take_optional(m);
  v.account_name = m.take_text();
  if (!whole(m)) return false;
  verdict = std::move(v);
  return true;
}

Message encode(const auth::PassVerdict& verdict) {
  Message m(MessageType::pass_verdict);
  m.put_number(verdict.accepted ? 1 : 0);
  put_optional(m, verdict.message);
  m.put_number(verdict.expired);
  return m;
}

bool decode(Message& m, auth::PassVerdict& verdict) {
  if (m.type() != MessageType::pass_verdict) return false;
  auth::PassVerdict v;
  v.accepted = m.take_number() != 0;
  v.message = take_optional(m);
  v.expired = static_cast<unsigned>(m.take_number());
  // Without this check a message cut after its first number could pass for an accepted password.
  if (!whole(m)) return false;
  verdict = std::move(v);
  return true;
}

Message encode(const LoginOutcome& outcome) {
  Message m(MessageType::login_outcome);
  // 1 stands for success and ends the message; 0 announces the four failure fields.
  m.put_number(outcome.failure ? 0 : 1);
  if (outcome.failure) put_failure(m, *outcome.failure);
  return m;
}

bool decode(Message& m, LoginOutcome& outcome) {
  if (m.type() != MessageType::login_outcome) return false;
  LoginOutcome o;
  // Any value but 1 counts as failure, so a stray 2 with nothing after it sends take_failure past
  // the end and the message is refused.
  if (m.take_number() != 1) o.failure = take_failure(m);
  if (!whole(m)) return false;
  outcome = std::move(o);
  return true;
}

Message encode(const SetupReport& report) {
  Message m(MessageType::setup_report);
  m.put_number(report.failure ? 0 : 1);
  m.put_number(report.home_missing ? 1 : 0);
  if (report.failure) put_failure(m, *report.failure);
  return m;
}

bool decode(Message& m, SetupReport& report) {
  if (m.type() != MessageType::setup_report) return false;
  SetupReport r;
  // Kept in a local because home_missing lies between the flag and the failure fields it
  // announces; taking the failure at once would read home_missing as its code.
  const bool ok = m.take_number() == 1;
  r.home_missing = m.take_number() != 0;
  if (!ok) r.failure = take_failure(m);
  if (!whole(m)) return false;
  report = std::move(r);
  return true;
}

}  // namespace wharfd::privsep
