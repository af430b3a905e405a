// The system log of every process (facility LOG_FTP), copied onto standard
// error in the foreground; and server log lines that carry text from
// outside the server: user names, paths (which a local account may fill
// with any bytes), command lines and reply texts. Control characters in
// them are written escaped, so that no such text can end a log line, forge
// another one or drive a terminal.
//
//   open_log("wharfd", LOG_PID | LOG_NDELAY);
//   log_line(LOG_INFO, "get %s%s", prefix, path);   // a CR in path logs as \r
#pragma once

#include <string>
#include <string_view>

namespace wharfd::server {

// openlog(ident, options, LOG_FTP), with LOG_PERROR once the log is copied
// onto standard error. `ident` must outlive the log (syslog keeps the pointer).
void open_log(const char* ident, int options);

// From here on every log line of this process, and of the processes it
// forks, is also written on descriptor 2 (as "ident[pid]: text", the same
// text the system log gets).
void copy_log_to_stderr();
bool log_copied_to_stderr();

// `text` with CR, LF and TAB as \r, \n and \t, the other bytes below 32 and
// DEL as \xHH, and a backslash doubled (so an escape always means one
// byte); everything else, bytes above 127 included, as it is.
std::string escaped_for_log(std::string_view text);

// syslog(priority, "%s", the formatted text escaped).
void log_line(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace wharfd::server
