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

// Reads and drops the rest of a line that `read_control_line` cut at its
// limit, up to and including its line feed (Telnet handling as for a line):
// a line too long to read is answered once, and no tail of it ever runs as
// a command of its own.
void skip_rest_of_line();

// True while the last line read carries a password: a PASS line of a named
// account, or a piece of one that was cut at the limit. A line carries one
// when its first word, after any blanks, starts with "pass" in any case,
// whatever follows (a space, a TAB, bytes above 127, more letters): the
// command itself and every rejected line that begins like it. Its echoes in
// replies and in the log must not show it.
bool line_carries_password();

// The length of `line`'s leading blanks and its "pass" when its first word
// starts with that word in any case; 0 otherwise.
size_t password_word_length(const char* line);

}  // namespace wharfd::command
