// Login accounting: the session's login and logout records, appended to
// /var/log/wtmp in the system's own utmp record format (server/wtmp_file.h).
#pragma once

#include "server/wtmp_file.h"

namespace wharfd::privsep {

// A login record when `user` is non-empty, a logout record otherwise.
// Opens /var/log/wtmp at the first record that finds it (never creating it)
// and keeps it open, so that a logout after a change of root still reaches
// it. Failures are silent and leave errno as it was.
void write_wtmp_record(const char* line, const char* user, const char* host);

using server::append_wtmp_record;
using server::make_wtmp_record;

}  // namespace wharfd::privsep
