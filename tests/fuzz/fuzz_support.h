// Shared pieces of the fuzz targets: a session in a chosen fixture state
// (addresses, login) and the command loop of a session process, run once
// per input inside the fuzzing process.
//
// A session ends with end_session, which calls _exit. The session targets
// link session_wraps.cpp with `--wrap=_exit`: while run_session() runs, the
// fuzzing process's _exit throws SessionEnded instead, so every input ends
// the way a real session ends (EOF gives 221 and end_session(0)) and the
// real end_login runs; forked children (the lister) still exit for real.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/session.h"

namespace wharfd::fuzz {

// Thrown by the wrapped _exit while a session runs in the fuzzing process.
struct SessionEnded {
  int status;
};

// True between begin and end of run_session (session_wraps.cpp reads it).
extern bool session_running;
extern int fuzzing_pid;
// The ids the session started with: a serving process never changes them.
extern uid_t session_uids[3];

enum class PeerFamily { ipv4 = 0, ipv6 = 1, ipv4_mapped = 2 };

// The two ends of the control connection: the client 192.0.2.2 port 40000,
// the server 192.0.2.1 port 21 (or 2001:db8::2/::1, or the IPv4-mapped
// forms).
void set_control_addresses(PeerFamily family);
server::SocketAddress make_address(const char* numeric_host, uint16_t port);

// Fresh session, settings and lexer state, as a new session process has.
void reset_session_state();

// Descriptor open on /dev/null for the whole run (replies go there: the
// server must never block on a full control connection).
int null_descriptor();

// Feeds `input` as everything the client sends, then the end of its
// stream, and runs the command loop until the session ends. Returns the
// session's exit status. The replies are discarded (with
// WHARFD_FUZZ_TRACE set, written to standard error).
int run_session(const uint8_t* input, size_t size);

// Aborts with a message: the fuzzer records the input as a crash.
[[noreturn]] void invariant_failed(const char* what);

}  // namespace wharfd::fuzz
