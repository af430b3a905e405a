// What is left of the spare session that the daemon's listener used to fork
// ahead of each client: the monitor's release of the connection, which the
// monitor and the name lookup use, and the receiving end of a hand-over that
// no monitor sends any more, kept only while become_spare_pre_login_process
// (serving_processes.cpp) still calls it. Both go with that function; this
// header then holds let_go_of_connection alone, under a name of its own.
#pragma once

#include "privsep/serving_processes.h"

namespace wharfd::privsep {

// The monitor keeps descriptors 0 and 1 taken, by /dev/null, so that
// nothing else lands there once the connection is the serving process's.
void let_go_of_connection();

// Refuses every hand-over: nothing sends one. False.
bool receive_connection_from_monitor(int channel, Greeting& greeting);

}  // namespace wharfd::privsep
