// Signal handling of a session process. Handlers only record what arrived;
// `run_pending_signal_work` acts on it in normal context: the idle time-out,
// the termination signals, the lost connection, and urgent data during a
// transfer. Every blocking wrapper of io.h calls it when interrupted.
#pragma once

#include <csignal>

namespace wharfd::server {

// Installs the session handlers (termination, SIGPIPE, SIGURG, SIGALRM) and
// ignores SIGCHLD. None of them restarts interrupted calls.
void install_session_signal_handlers();

// Arms the idle timer with `session.idle_timeout` seconds (0: no limit).
void arm_idle_timer();
void cancel_idle_timer();

// Acts on every signal recorded since the last call. May not return.
void run_pending_signal_work();

// True when urgent data has been signalled and not yet handled.
bool urgent_data_pending();
// Records urgent data as the SIGURG handler does (in-band urgent lines).
void note_urgent_data();

// The actions of the session's signals, in normal context.
[[noreturn]] void idle_timeout_action();
[[noreturn]] void lost_connection_action();
// The client has ended its input (a read of 0, a reset, or its end noticed
// during a wait for something else): the goodbye the command loop gives at
// end of input, status 0 (255 when the goodbye cannot be written).
[[noreturn]] void end_of_input_action();
[[noreturn]] void fatal_signal_action(int signal_number);

// Restores default dispositions in a forked child that must not act as the
// session (the lister child).
void reset_signals_in_child();

}  // namespace wharfd::server
