// The login time limit of --login-timeout: a connection that has not
// completed a login within that many seconds of its greeting gets a 421
// line and ends, so that clients that never log in cannot keep a session
// slot (--max-sessions, --max-per-address) for the whole idle limit.
//
// The pre-login process enforces it in every wait of io.h (reads, replies,
// the TLS handshake of AUTH TLS), as an absolute deadline: trickled bytes
// and failed PASS commands do not move it. Off (no limit) when 0.
//
//   set_login_timeout(30);   // the option
//   start_login_clock();     // when the command loop starts, before a login
#pragma once

#include <ctime>

namespace wharfd::server {

void set_login_timeout(int seconds);
// Starts counting for a session that is not logged in (nothing otherwise).
void start_login_clock();
// The deadline (CLOCK_MONOTONIC) while one applies, else nullptr: no limit
// set, no clock started, or the login completed.
const timespec* login_deadline();
// True once the deadline has passed.
bool login_time_is_up();
// The 421 line, the log line, status 1.
[[noreturn]] void login_timeout_action();

}  // namespace wharfd::server
