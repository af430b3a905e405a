// Start-up of a session process and its command loop.
#pragma once

struct argp;

namespace wharfd::server {

// A feature folder that takes part in the start-up (TLS): main registers
// it before run_server. Its options join the command line as an argp
// child; `after_options` runs once the options are read, while standard
// error still reaches a terminal (it may end the process with status 1);
// `session_started` runs in each session's own process once the control
// connection is set up, before the greeting.
struct StartupExtension {
  const struct argp* options;
  void (*after_options)();
  void (*session_started)();
};
void add_startup_extension(const StartupExtension& extension);

// The process entry: options, log, control connection, greeting, then the
// command loop for the rest of the process's life.
[[noreturn]] void run_server(int argc, char** argv);

}  // namespace wharfd::server
