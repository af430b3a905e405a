// The hooks that the server's start-up registers, registered for the unit
// tests too, so that end_session and urgent data behave as in the server.
#include "auth/login.h"
#include "server/session_hooks.h"
#include "transfer/urgent.h"

namespace {

const bool registered = [] {
  wharfd::server::set_end_of_session_hook(wharfd::auth::end_login);
  wharfd::server::set_urgent_data_hook(wharfd::transfer::handle_urgent_data);
  return true;
}();

}  // namespace
