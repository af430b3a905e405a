// The session options beyond the classic set: passive port range and
// announced address, the data-connection stall limit, what anonymous users
// may write, and the transfer log. A child of the main option parser; each
// value is checked in full, and a bad one is a usage error (exit 64).
#pragma once

#include <argp.h>

namespace wharfd::server {

extern const struct argp session_option_parser;

}  // namespace wharfd::server
