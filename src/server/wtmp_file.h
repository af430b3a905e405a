// The wtmp file: its records (glibc's struct utmp) and their locked append.
// The login accounting (privsep/wtmp.h) writes a session's records through it,
// and the daemon's listener the logout of a session whose monitor was
// killed, which no process of that session was left to write:
//
//   append_wtmp_record(fd, make_wtmp_record("ftp4242", "", "", 4242, now));
#pragma once

#include <sys/time.h>
#include <sys/types.h>
#include <utmp.h>

namespace wharfd::server {

// /var/log/wtmp opened for appending, never created; -1 where it is missing.
int open_wtmp_file();

// The record for `line`, `user` and `host` (null counts as empty), each cut
// to its field without a terminating zero when it fills it: a login record
// when `user` is non-empty, a logout record otherwise.
utmp make_wtmp_record(const char* line, const char* user, const char* host, pid_t pid, const timeval& now);

// Appends one record to the wtmp file open on `fd` under an exclusive lock,
// waited for up to a second (looked at every millisecond) and then done
// without; a short write is cut back off the file.
void append_wtmp_record(int fd, const utmp& record);

// The logout record of the session whose monitor was `monitor` (its line is
// "ftp" and that pid, as its login record's), for a monitor that died of a
// signal. Failures are silent and leave errno as it was.
void write_logout_of_killed_monitor(pid_t monitor);

}  // namespace wharfd::server
