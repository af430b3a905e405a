// How a listener's start-up ends for whoever started it. The started process
// of `wharfd -D` waits, after the first fork, until the listener (two forks
// further) says it listens and has written its pid file, and exits 0; or
// prints the listener's failure on its standard error and exits 1. With
// --foreground there is no fork and the failure goes to standard error
// directly, and once the listener is up its log lines follow there. Either
// way a service manager that set NOTIFY_SOCKET is told READY=1 once the
// listener accepts.
//
//   keep_caller_stderr();           // before standard error goes to /dev/null
//   if (!detach_and_wait()) ...     // -D only; returns in the listener
//   if (bind failed) report_start_failure("control socket: %m");
//   ... close what was opened, then deliver_start_failure();
//   log_on_caller_stderr();         // --foreground only
//   announce_ready();
#pragma once

namespace wharfd::server {

// Keeps a copy of the caller's standard error for start-up messages.
void keep_caller_stderr();

// The double fork around setsid. The started process never returns: it waits
// for the listener's word and exits with 0 or 1. The first child exits 0 after
// the second fork; this returns true in the second, the listener. Returns
// false when a fork or setsid failed (logged as "failed to become a daemon"
// and reported).
bool detach_and_wait();

// Logs the message at LOG_ERR (glibc's %m allowed) and keeps the first one
// for deliver_start_failure. Returns -1, the listener's failure result.
int report_start_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Hands the kept message to the waiting parent, or prints it on the kept
// standard error. Called once the failed listener has closed its sockets,
// so that whoever reads the message finds the ports free again.
void deliver_start_failure();

// Puts the caller's standard error back on descriptor 2 and copies every
// log line there from now on (log_line.h), for the listener and the
// sessions it forks. Only once nothing can fail any more: each start-up
// failure is said there once, by deliver_start_failure.
void log_on_caller_stderr();

// The listener is ready: the waiting parent exits 0, the service manager gets
// READY=1, and the caller's descriptors are let go (a detached listener puts
// /dev/null on 0 and 1, so `wharfd -D | cat` returns).
void announce_ready();

// STOPPING=1 for the service manager, when it asked for word at start-up.
void announce_stopping();

}  // namespace wharfd::server
