// The messages between the monitor and the serving processes, one type per
// message with one encode and one decode that both ends use. A decode takes
// one whole message: the right type, every field within its limit, nothing
// left over; anything else is refused and the result left untouched.
//
//   send_message(channel, encode(UserRequest{name}));
//   ...
//   UserRequest request;
//   if (!decode(received.message, request)) ... a violation ...
//
// The spare session's "connection" and "greeting_line" are coded in
// spare_session.cpp; the hand-over in handover.h.
#pragma once

#include <optional>
#include <string>

#include "auth/login.h"
#include "privsep/channel.h"
#include "server/session.h"

namespace wharfd::privsep {

// The longest user name or password a request carries.
inline constexpr size_t text_field_limit = 1024;

// Serving process -> monitor: the account policy for a name.
struct UserRequest {
  std::string name;  // no zero byte, at most text_field_limit
};

// Serving process -> monitor: the password check. The monitor wipes it.
struct PassRequest {
  std::string password;  // no zero byte, at most text_field_limit
};

// Serving process -> monitor: set the checked account up. No fields.
struct LogInRequest {};

// Monitor -> pre-login process: the connection is yours alone, greet.
struct Greet {};

// Monitor -> new login process: the identity to take. The credentials as
// the password check left them (PAM may have mapped the account), never the
// hash or a PAM handle; the line of the login record just written.
struct Go {
  server::Credentials credentials;
  std::string login_line;  // shorter than Session::login_line
};

// Monitor -> serving process: the answer to log_in. On success the
// hand-over end rides beside it.
struct LoginOutcome {
  std::optional<auth::SetupFailure> failure;
};

// New login process -> monitor: its identity taken, or why not.
struct SetupReport {
  std::optional<auth::SetupFailure> failure;
  bool home_missing = false;  // logged in with "/" for a home
};

Message encode(const UserRequest& request);
Message encode(const PassRequest& request);
Message encode(const LogInRequest& request);
Message encode(const Greet& greet);
Message encode(const Go& go);
Message encode(const auth::UserVerdict& verdict);
Message encode(const auth::PassVerdict& verdict);
Message encode(const LoginOutcome& outcome);
Message encode(const SetupReport& report);

bool decode(Message& m, UserRequest& request);
bool decode(Message& m, PassRequest& request);
bool decode(Message& m, LogInRequest& request);
bool decode(Message& m, Greet& greet);
bool decode(Message& m, Go& go);
bool decode(Message& m, auth::UserVerdict& verdict);
bool decode(Message& m, auth::PassVerdict& verdict);
bool decode(Message& m, LoginOutcome& outcome);
bool decode(Message& m, SetupReport& report);

}  // namespace wharfd::privsep
