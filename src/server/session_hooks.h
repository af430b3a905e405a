// Work of other folders that runs at moments this folder owns: the end of
// the session (undoing the login) and urgent data during a transfer. The
// folders that own that work register it at start-up, so server/ needs none
// of their headers:
//
//   server::set_end_of_session_hook(auth::end_login);
//   server::set_urgent_data_hook(transfer::handle_urgent_data);
#pragma once

namespace wharfd::server {

using SessionHook = void (*)();

// Runs in end_session, before the process ends. None registered: nothing.
void set_end_of_session_hook(SessionHook hook);
void run_end_of_session_hook();

// Runs from the deferred signal work when urgent data arrived during a
// transfer. None registered: urgent data is left for the command reader.
void set_urgent_data_hook(SessionHook hook);
void run_urgent_data_hook();

}  // namespace wharfd::server
