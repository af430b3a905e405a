// The registered hooks of the session.
#include "server/session_hooks.h"

namespace wharfd::server {

namespace {

// One slot for each moment: a later registration replaces the earlier one, and registering nullptr
// removes it.
SessionHook end_of_session_hook = nullptr;
SessionHook urgent_data_hook = nullptr;

}  // namespace

void set_end_of_session_hook(SessionHook hook) { end_of_session_hook = hook; }

void run_end_of_session_hook() {
  // The null check lets a session end before anything was registered.
  if (end_of_session_hook != nullptr) end_of_session_hook();
}

void set_urgent_data_hook(SessionHook hook) { urgent_data_hook = hook; }

void run_urgent_data_hook() {
  if (urgent_data_hook != nullptr) urgent_data_hook();
}

}  // namespace wharfd::server
