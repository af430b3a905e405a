// Reads one command line from the control connection with Telnet handling:
// option negotiation is refused at once, other Telnet commands are dropped,
// IAC IAC is a data byte 255.
#pragma once

#include <cstddef>

namespace wharfd::command {

inline constexpr unsigned char telnet_iac = 255;
inline constexpr unsigned char telnet_dont = 254;
inline constexpr unsigned char telnet_do = 253;
inline constexpr unsigned char telnet_wont = 252;
inline constexpr unsigned char telnet_will = 251;

// Reads at most `limit` characters into `buffer` (limit + 1 bytes), taking a
// line kept in `session.urgent_line` first. Returns `buffer`, or nullptr when
// the stream ends before a single character was stored.
char* read_control_line(char* buffer, size_t limit);

// True while the last line read carries a password: a PASS line of a named
// account, or a piece of one that was cut at the limit. Its echoes in
// replies and in the log must not show it.
bool line_carries_password();

}  // namespace wharfd::command
