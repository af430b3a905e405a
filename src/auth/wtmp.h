// Login accounting: login and logout records appended to /var/log/wtmp in
// the system's own utmp record format.
#pragma once

#include <sys/time.h>
#include <sys/types.h>
#include <utmp.h>

namespace wharfd::auth {

// A login record when `user` is non-empty, a logout record otherwise.
// Opens /var/log/wtmp at the first record that finds it (never creating it)
// and keeps it open, so that a logout after a change of root still reaches
// it. Failures are silent and leave errno as it was.
void write_wtmp_record(const char* line, const char* user, const char* host);

// The record for `line`, `user` and `host` (null counts as empty), each cut
// to its field without a terminating zero when it fills it.
utmp make_wtmp_record(const char* line, const char* user, const char* host, pid_t pid, const timeval& now);

// Appends one record to the wtmp file open on `fd` under an exclusive lock,
// waited for up to a second (looked at every millisecond) and then done
// without; a short write is cut back off the file.
void append_wtmp_record(int fd, const utmp& record);

}  // namespace wharfd::auth
