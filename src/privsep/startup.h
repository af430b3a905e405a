// Start-up of a session: the monitor's part, then the serving processes.
#pragma once

struct argp;

namespace wharfd::privsep {

// A feature folder that takes part in the start-up (TLS): main registers
// it before run_server. Its options join the command line as an argp
// child; `after_options` runs once the options are read, while standard
// error still reaches the starter (it may end the process with status 1);
// `session_started` runs in the monitor of each session once the control
// connection is set up, before the pre-login process is made (what it sets
// up in memory, both serving processes inherit); `serving_started` runs in
// the pre-login process once it has dropped its privileges, before the
// greeting (it may take over the connection, as a TLS relay does).
struct StartupExtension {
  const struct argp* options;
  void (*after_options)();
  void (*session_started)();
  void (*serving_started)();
};
void add_startup_extension(const StartupExtension& extension);

// The process entry: options, log, control connection, greeting, then the
// monitor's life; the serving processes run the command loop.
[[noreturn]] void run_server(int argc, char** argv);

}  // namespace wharfd::privsep
