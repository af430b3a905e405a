// The process-wide configuration, filled from the command line before the
// control connection is touched and fixed afterwards.
#pragma once

#include <argp.h>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "server/listen_address.h"

namespace wharfd::server {

enum class AuthMethod { default_method = 0, pam = 1 };

// What anonymous sessions may change (--anonymous-write).
enum class AnonymousWrite { none, upload, all };

struct Settings {
  bool anonymous_only = false;
  bool daemon_mode = false;
  bool debug = false;
  int address_family = 0;  // 0, AF_INET or AF_INET6
  int logging = 0;
  std::string pid_file = "/var/run/wharfd.pid";
  bool hide_version = false;
  int default_timeout = 900;
  int max_timeout = 7200;
  bool non_rfc2577 = false;
  mode_t default_umask = 027;
  AuthMethod auth_method = AuthMethod::default_method;
  // The account that serves a client until its login completes.
  std::string unprivileged_user = "nobody";
  // The daemon's port: this service, or the default port where the
  // service is unknown (implicit TLS makes them "ftps" and 990).
  const char* listen_service = "ftp";
  unsigned listen_default_port = 21;

  // The standalone listener. Unset, it listens on the wildcard address of
  // the ftp port, detaches and writes `pid_file`, with no session limit.
  std::vector<ListenAddress> listen_addresses;  // --listen, in order
  std::string listen_port;                      // --port; empty: the services database
  bool foreground = false;                      // --foreground: no fork, no pid file
  bool syslog_only = false;                     // --syslog-only: no log lines on stderr in the foreground
  bool pid_file_given = false;                  // -p: a pid file even in the foreground
  int max_sessions = 0;                         // 0: no limit
  int max_per_address = 0;

  // --fail-delay: a failed PASS waits this long more before its reply.
  long fail_delay_ms = 0;

  // Session options beyond the classic set (session_options.cpp); their
  // defaults leave everything as it is without them.
  uint16_t passive_port_min = 0;  // 0: the kernel picks passive ports
  uint16_t passive_port_max = 0;
  std::optional<in_addr> passive_address;  // announced by PASV and LPSV
  int data_timeout = 0;                    // seconds without a byte moved; 0: no limit
  AnonymousWrite anonymous_write = AnonymousWrite::all;
  std::string xferlog_path;  // empty: no transfer log
};

extern Settings settings;

inline constexpr const char* program_name_text = "wharfd";
inline constexpr const char* package_name = "Velmora";
inline constexpr const char* package_version = "2.1";

// The argp option handler; exposed for the option tests.
error_t parse_option(int key, char* arg, struct argp_state* state);

// Parses the command line into `settings` (argp, flags 0). Returns the index
// of the first argument argp did not consume. Exits 64 on bad options.
int parse_command_line(int argc, char** argv);

// Adds an option group of another folder to the command line (an argp
// child); before parse_command_line.
void add_option_group(const struct argp* group);

}  // namespace wharfd::server
