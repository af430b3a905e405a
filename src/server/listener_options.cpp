// Listener options: --foreground, --syslog-only, --listen, --port,
// --max-sessions, --max-per-address.
#include "server/listener_options.h"

#include <cstdint>
#include <optional>
#include <string>

#include "server/listen_address.h"
#include "server/option_values.h"
#include "server/settings.h"

namespace wharfd::server {

namespace {

// Long names only: the letters stay free for the classic options.
enum : int {
  key_foreground = 0x2000,
  key_syslog_only,
  key_listen,
  key_port,
  key_max_sessions,
  key_max_per_address,
};

// All entries share group 1, so argp lists them together in the help text; the empty entry at the
// end terminates the table.
const struct argp_option listener_option_table[] = {
    {"foreground", key_foreground, nullptr, 0,
     "run the daemon's listener in the foreground (no fork, no pidfile); log lines go to standard error too", 1},
    {"syslog-only", key_syslog_only, nullptr, 0, "with --foreground: log to the system log only, not to standard error",
     1},
    {"listen", key_listen, "ADDRESS[:PORT]", 0,
     "daemon: listen on ADDRESS (IPv4, or IPv6 in brackets) only; may be given more than once", 1},
    {"port", key_port, "PORT", 0, "daemon: listen on PORT instead of the ftp port", 1},
    {"max-sessions", key_max_sessions, "N", 0, "daemon: refuse connections beyond N sessions", 1},
    {"max-per-address", key_max_per_address, "N", 0, "daemon: refuse connections beyond N sessions per client",
     1},
    {},
};

// A session count for the limits: a whole positive number.
int read_limit(const char* text, const char* option, struct argp_state* state) {
  // Zero lies outside the range because the listener takes a limit of 0 as no limit; the upper
  // bound keeps the cast to int lossless.
  std::optional<int64_t> value = decimal_in_range(text, 1, 1000000);
  // argp_error normally prints the message and exits; the code after it matters only when the
  // parser runs with flags that make it return.
  if (!value) argp_error(state, "bad value for --%s", option);
  return value ? static_cast<int>(*value) : 0;
}

error_t parse_listener_option(int key, char* arg, struct argp_state* state) {
  switch (key) {
    // Sets daemon mode too, so the option works on its own.
    case key_foreground:  // the standalone listener, without detaching
      settings.daemon_mode = true;
      settings.foreground = true;
      break;
    case key_syslog_only: settings.syslog_only = true; break;
    case key_listen: {
      std::optional<ListenAddress> address = parse_listen_address(arg);
      if (!address)
        argp_error(state, "bad value for --listen: %s (an IPv4 address, or an IPv6 address in brackets, and :PORT)",
                   arg);
      else
        settings.listen_addresses.push_back(*address);
      break;
    }
    // Replaces the looked-up ftp port, but not a port given within --listen; when repeated, the
    // last one counts.
    case key_port: {
      std::optional<std::string> port = parse_port(arg);
      if (!port)
        argp_error(state, "bad value for --port");
      else
        settings.listen_port = *port;
      break;
    }
    case key_max_sessions: settings.max_sessions = read_limit(arg, "max-sessions", state); break;
    case key_max_per_address: settings.max_per_address = read_limit(arg, "max-per-address", state); break;
    // argp also passes its own keys here, such as those for plain arguments; returning 0 for these
    // would claim them as handled.
    default: return ARGP_ERR_UNKNOWN;
  }
  return 0;
}

}  // namespace

const struct argp listener_option_parser = {
    listener_option_table, parse_listener_option, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace wharfd::server
