// The command-line options (argp) and the settings they fill.
#include <argp.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <strings.h>
#include <sys/socket.h>

#include "server/listener_options.h"
#include "server/option_values.h"
#include "server/session_options.h"
#include "server/settings.h"

namespace wharfd::server {

namespace {

// Translates the command line into the shared settings through argp. parse_command_line sets
// argp's global hooks and runs parser_description, which sends this table's keys to parse_option
// and the other groups' keys to the child parsers. Numeric values go through strict readers, and a
// bad one ends in argp_error, which prints a message and exits. Options take effect in the order
// given, so a later one can override an earlier one. add_option_group edits the child list and
// therefore has to run before parsing.
constexpr int key_non_rfc2577 = 128;
constexpr int key_fail_delay = 129;
constexpr double longest_fail_delay = 3600;

// The last field is the help group. The entry without a name is the heading of group 2, and the
// OPTION_DOC entries below it are help text only, not options that can be given.
const struct argp_option option_table[] = {
    {"anonymous-only", 'A', nullptr, 0, "server configured for anonymous service only", 1},
    {"daemon", 'D', nullptr, 0, "start the wharfd standalone", 1},
    {"debug", 'd', nullptr, 0, "debug mode", 1},
    {"ipv4", '4', nullptr, 0, "restrict daemon to IPv4", 1},
    {"ipv6", '6', nullptr, 0, "restrict daemon to IPv6", 1},
    {"logging", 'l', nullptr, 0, "increase verbosity of syslog messages", 1},
    {"pidfile", 'p', "PIDFILE", OPTION_ARG_OPTIONAL, "change default location of pidfile", 1},
    {"no-version", 'q', nullptr, 0, "do not display version in banner", 1},
    {"timeout", 't', "TIMEOUT", 0, "set default idle timeout", 1},
    {"max-timeout", 'T', "MAX_TIMEOUT", 0, "set maximum value of timeout allowed", 1},
    {"non-rfc2577", key_non_rfc2577, nullptr, 0, "neglect RFC 2577 by giving info on missing users", 1},
    {"umask", 'u', "VAL", 0, "set default umask", 1},
    {"fail-delay", key_fail_delay, "SECONDS", 0, "wait SECONDS more before answering a failed login", 1},
    {"auth", 'a', "AUTH", 0, "use AUTH for authentication", 1},
    {nullptr, 0, nullptr, 0, "AUTH can be one of the following:", 2},
    {"  default", 0, nullptr, OPTION_DOC | OPTION_NO_USAGE, "passwd authentication", 3},
    {"  pam", 0, nullptr, OPTION_DOC | OPTION_NO_USAGE, "using PAM service 'ftp'", 3},
    {},
};

void print_version(FILE* stream, struct argp_state*) {
  std::fprintf(stream, "%s (%s) %s\n", program_name_text, package_name, package_version);
  std::fprintf(stream,
               "Copyright (C) 2026 the wharfd developers.\n"
               "License GPLv3+: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.\n"
               "This is free software: you are free to change and redistribute it.\n"
               "There is NO WARRANTY, to the extent permitted by law.\n\n");
  std::fprintf(stream, "Written by %s.\n", "many authors");
}

// Idle times are whole seconds, 0 for "no limit"; anything else is a typo
// that must not pass for a default.
int read_seconds(const char* text, struct argp_state* state, const char* message) {
  std::optional<int64_t> value = decimal_in_range(text, 0, 0x7fffffff);
  if (!value) argp_error(state, "%s", message);
  return value ? static_cast<int>(*value) : 0;
}

// Decimal seconds (fractions allowed) from 0 to an hour, as milliseconds;
// -1 for anything else.
long read_fail_delay(const char* text) {
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text, &end);
  // Rejects empty text, trailing characters and values strtod reports as out of range. The range
  // test is written as a negation so that "nan", which strtod accepts, fails it too.
  if (end == text || *end != '\0' || errno != 0 || !(value >= 0 && value <= longest_fail_delay)) return -1;
  // Adding 0.5 rounds to the nearest millisecond: 0.0016 becomes 2.1 and is cut to 2.
  return static_cast<long>(value * 1000 + 0.5);
}

// The session options, then the option groups other folders add (see
// add_option_group), ended by an empty entry.
struct argp_child child_parsers[6] = {
    {&session_option_parser, 0, nullptr, 1},
    {&listener_option_parser, 0, nullptr, 1},
    {},
};

// Points at child_parsers rather than copying it, so groups added later are seen when parsing
// starts.
const struct argp parser_description = {
    option_table, parse_option, nullptr, "File Transfer Protocol daemon, offering PAM service 'ftp'.",
    child_parsers, nullptr,     nullptr,
};

}  // namespace

error_t parse_option(int key, char* arg, struct argp_state* state) {
  switch (key) {
    case 'A': settings.anonymous_only = true; break;
    case 'D': settings.daemon_mode = true; break;
    case 'd': settings.debug = true; break;
    case '4': settings.address_family = AF_INET; break;
    case '6': settings.address_family = AF_INET6; break;
    case 'l': settings.logging++; break;
    case 'p':
      settings.pid_file_given = true;
      // The value is optional, so a bare -p keeps the current path. It still counts as given,
      // which makes a foreground listener write the pid file.
      if (arg) settings.pid_file = arg;
      break;
    case 'q': settings.hide_version = true; break;
    case key_non_rfc2577: settings.non_rfc2577 = true; break;
    case 't':
      settings.default_timeout = read_seconds(arg, state, "bad value for -t");
      // Both cases keep the default at or below the maximum, and the later option wins: "-T 600 -t
      // 9000" sets both to 9000, "-t 9000 -T 600" sets both to 600.
      if (settings.max_timeout < settings.default_timeout) settings.max_timeout = settings.default_timeout;
      break;
    case 'T':
      settings.max_timeout = read_seconds(arg, state, "bad value for -T");
      if (settings.default_timeout > settings.max_timeout) settings.default_timeout = settings.max_timeout;
      break;
    case 'u': {
      std::optional<mode_t> mask = octal_mask(arg);
      if (!mask)
        argp_error(state, "bad value for -u");
      else
        settings.default_umask = *mask;
      break;
    }
    case key_fail_delay: {
      long delay = read_fail_delay(arg);
      if (delay < 0)
        argp_error(state, "bad value for --fail-delay");
      else
        settings.fail_delay_ms = delay;
      break;
    }
    case 'a':
      if (strcasecmp(arg, "default") == 0)
        settings.auth_method = AuthMethod::default_method;
      else if (strcasecmp(arg, "pam") == 0)
        settings.auth_method = AuthMethod::pam;
      else  // a typo must never turn PAM off
        argp_error(state, "bad value for -a");
      break;
    default: return ARGP_ERR_UNKNOWN;
  }
  return 0;
}

void add_option_group(const struct argp* group) {
  size_t i = 0;
  while (child_parsers[i].argp) i++;
  // The last slot must stay empty because argp stops at the first entry without a parser. With six
  // slots and two built-in groups, three more fit; a further one is ignored.
  if (i + 1 >= sizeof child_parsers / sizeof child_parsers[0]) return;
  child_parsers[i] = {group, 0, nullptr, 0};
}

int parse_command_line(int argc, char** argv) {
  // argp reads these globals while it parses, so they are set first. The hook also makes argp
  // offer --version.
  argp_program_version_hook = print_version;
  argp_program_bug_address = "<bug-wharfd@localhost>";
  argp_err_exit_status = 64;
  int first_unparsed = argc;
  // With flags 0, argp exits by itself after --help or a usage error. Passing first_unparsed makes
  // leftover arguments the caller's business instead of an error.
  argp_parse(&parser_description, argc, argv, 0, &first_unparsed, nullptr);
  return first_unparsed;
}

}  // namespace wharfd::server
