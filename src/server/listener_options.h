// The daemon listener's options beyond the classic set: --foreground,
// --syslog-only, --listen, --port, --max-sessions, --max-per-address. A
// child of the main option parser; each value is checked in full, and a bad
// one is a usage error (exit 64).
#pragma once

#include <argp.h>

namespace wharfd::server {

extern const struct argp listener_option_parser;

}  // namespace wharfd::server
