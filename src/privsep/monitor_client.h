// The serving process's side of the monitor channel: USER, PASS and the
// login asked of the monitor (auth::LoginBackend), each a request of
// messages.h and its answer. A monitor that is gone or answers out of turn
// ends the process: nothing can be decided any more.
#pragma once

namespace wharfd::privsep {

// From now on the login sequence asks the monitor over `channel`, and the
// end of the session only forgets the login (the logout is the monitor's).
void use_monitor(int channel);

}  // namespace wharfd::privsep
