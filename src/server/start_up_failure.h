// What the start-up says to whoever started the server: every failure that
// ends it before it serves is logged and written on standard error as
// "wharfd: REASON", whatever standard error is (a terminal, a pipe, the
// journal). A super-server may hand the client's connection over on 0, 1
// and 2 alike; descriptor 2 is then not the starter's, and no start-up text
// may reach the client through it.
//
//   keep_client_off_stderr();                      // first of all
//   if (!account) fail_start_up("unprivileged account %s: %s", name, why);
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace wharfd::server {

// True when descriptor 2 is the same open socket as descriptor 0 or 1:
// the client's connection, not a stream that the starter reads.
bool stderr_is_the_connection();

// Puts /dev/null on descriptor 2 when it is the connection, so that no
// message of the start-up (nor one that a library prints) reaches the client.
void keep_client_off_stderr();

// Writes "wharfd: TEXT\n" on `fd` (the program's short name first).
void write_start_up_message(int fd, std::string_view text);

// Logs the formatted text at LOG_ERR (glibc's %m allowed, errno as the
// caller left it) and returns it.
std::string log_start_up_failure(const char* format, va_list arguments);

// Logs the formatted text at LOG_ERR (glibc's %m allowed), writes it on
// standard error as above (unless the log line went there already:
// log_line.h) and ends the process with status 1.
[[noreturn]] void fail_start_up(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace wharfd::server
