// Session options: --passive-ports, --passive-address, --data-timeout,
// --anonymous-write, --xferlog, --login-timeout.
#include "server/session_options.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "server/login_timeout.h"
#include "server/option_values.h"
#include "server/settings.h"

namespace wharfd::server {

namespace {

// Long names only: the letters stay free for the classic options.
enum : int {
  key_passive_ports = 0x1000,
  key_passive_address,
  key_data_timeout,
  key_anonymous_write,
  key_xferlog,
  key_login_timeout,
};

const struct argp_option session_option_table[] = {
    {"passive-ports", key_passive_ports, "MIN-MAX", 0, "bind passive data ports in this range only", 1},
    {"passive-address", key_passive_address, "ADDRESS", 0, "IPv4 address that PASV and LPSV announce (NAT)", 1},
    {"data-timeout", key_data_timeout, "SECONDS", 0, "end a transfer that moves no byte for this long", 1},
    {"anonymous-write", key_anonymous_write, "MODE", 0, "what anonymous users may change: none, upload or all",
     1},
    {"xferlog", key_xferlog, "FILE", 0, "log every transfer to FILE in xferlog format", 1},
    {"login-timeout", key_login_timeout, "SECONDS", 0, "end a connection not logged in within this time", 1},
    {},
};

// Splits at the first dash. "5000-5100" is accepted and "5000-5000" gives a single port, while
// "5000" and "5100-5000" are refused. The settings are written only after both ends pass, so a
// refused range leaves them as they were, and the limit of 65535 makes the casts to 16 bits exact.
bool read_port_range(const char* text) {
  const char* dash = std::strchr(text, '-');
  if (dash == nullptr) return false;
  std::string low(text, static_cast<size_t>(dash - text));
  std::optional<int64_t> min = decimal_in_range(low.c_str(), 1, 65535);
  std::optional<int64_t> max = decimal_in_range(dash + 1, 1, 65535);
  if (!min || !max || *min > *max) return false;
  settings.passive_port_min = static_cast<uint16_t>(*min);
  settings.passive_port_max = static_cast<uint16_t>(*max);
  return true;
}

// inet_pton takes only a dotted IPv4 address, so a host name is refused. Parsing into a local
// keeps the setting unchanged on failure.
bool read_passive_address(const char* text) {
  in_addr address;
  if (inet_pton(AF_INET, text, &address) != 1) return false;
  settings.passive_address = address;
  return true;
}

bool read_anonymous_write(const char* text) {
  static const struct {
    const char* name;
    AnonymousWrite mode;
  } modes[] = {{"none", AnonymousWrite::none}, {"upload", AnonymousWrite::upload}, {"all", AnonymousWrite::all}};
  // The match is exact and case-sensitive: "upload" is found, "Upload" is not.
  for (const auto& row : modes) {
    if (std::strcmp(text, row.name) == 0) {
      settings.anonymous_write = row.mode;
      return true;
    }
  }
  return false;
}

error_t parse_session_option(int key, char* arg, struct argp_state* state) {
  switch (key) {
    case key_passive_ports:
      if (!read_port_range(arg)) argp_error(state, "bad value for --passive-ports (MIN-MAX, 1 to 65535)");
      break;
    case key_passive_address:
      if (!read_passive_address(arg)) argp_error(state, "bad value for --passive-address (an IPv4 address)");
      break;
    case key_data_timeout: {
      std::optional<int64_t> seconds = decimal_in_range(arg, 0, 0x7fffffff);
      if (!seconds)
        argp_error(state, "bad value for --data-timeout");
      else
        settings.data_timeout = static_cast<int>(*seconds);
      break;
    }
    case key_anonymous_write:
      if (!read_anonymous_write(arg)) argp_error(state, "bad value for --anonymous-write (none, upload or all)");
      break;
    case key_xferlog:
      if (*arg == '\0')
        argp_error(state, "bad value for --xferlog");
      else
        settings.xferlog_path = arg;
      break;
    case key_login_timeout: {
      std::optional<int64_t> seconds = decimal_in_range(arg, 0, 0x7fffffff);
      if (!seconds)
        argp_error(state, "bad value for --login-timeout");
      else
        set_login_timeout(static_cast<int>(*seconds));
      break;
    }
    default:
      return ARGP_ERR_UNKNOWN;
  }
  return 0;
}

}  // namespace

const struct argp session_option_parser = {
    session_option_table, parse_session_option, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace wharfd::server
