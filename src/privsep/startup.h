// Start-up of a session process and its command loop.
#pragma once

namespace wharfd::privsep {

// The process entry: options, log, control connection, greeting, then the
// command loop for the rest of the process's life.
[[noreturn]] void run_server(int argc, char** argv);

}  // namespace wharfd::privsep
