// System-call wrappers for every blocking call of the session, and the
// buffered control connection (commands in on descriptor 0, replies out on 1).
//
// Signals are handled by flags (see signals.h). Each wrapper runs the
// deferred signal work whenever a call is interrupted, then goes on; that
// work may end the process (time-out, termination, lost connection) or, in a
// transfer, throw `transfer::TransferAborted` out of the wrapper.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <ctime>

namespace wharfd::server {

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or a signal
// arrives, then runs the deferred signal work. The session's asynchronous
// signals are let in only inside ppoll, so one that arrives just before the
// wait interrupts it instead of going unseen until the descriptor moves.
// With a `deadline` (CLOCK_MONOTONIC) the wait gives up then and returns
// false; true otherwise (ready, or a signal came).
// A wait for any other descriptor also watches the control connection for
// its end, without reading from it: a client that is gone ends the session
// as the command loop does at end of input (see io.cpp). Before a login,
// --login-timeout bounds every wait (login_timeout.h).
bool wait_for_descriptor(int fd, short events, const timespec* deadline = nullptr);

// read(2): > 0 bytes read, 0 at end of stream, -1 on error (errno set).
ssize_t read_some(int fd, void* buffer, size_t size);
// write(2) of the whole buffer; false on error (errno set).
bool write_all(int fd, const void* buffer, size_t size);
// One write(2) that may take only part of the buffer; -1 on error.
ssize_t write_some(int fd, const void* buffer, size_t size);
// Both fail with ETIMEDOUT once a `deadline` (CLOCK_MONOTONIC) has passed.
int accept_connection(int fd, sockaddr* address, socklen_t* length, const timespec* deadline = nullptr);
int connect_socket(int fd, const sockaddr* address, socklen_t length, const timespec* deadline = nullptr);
// Sleeps the whole time even when signals arrive (their work runs first).
void sleep_seconds(unsigned seconds);
// The same, up to a point in time of std::chrono::steady_clock.
void sleep_until(std::chrono::steady_clock::time_point when);

// The control connection is descriptor 0 in, 1 out; tests may point it at
// other descriptors (buffers are emptied).
void use_control_descriptors(int input_fd, int output_fd);

// A layer between the control buffers and the descriptors (TLS on the
// connection itself). Both calls do what recv(2) and send(2) would; one that
// fails with EAGAIN sets `wanted` to what the descriptor must become ready
// for (POLLIN or POLLOUT) before the call is tried again. `buffered` is
// what `receive` can return without reading the descriptor. `finish` ends
// the layer's side of the connection before the process ends.
struct ControlTransport {
  ssize_t (*receive)(void* buffer, size_t size, short& wanted);
  ssize_t (*send)(const void* data, size_t size, short& wanted);
  size_t (*buffered)();
  void (*finish)();
};
// From now on the control connection goes through `transport` (nullptr: the
// descriptors themselves again); the buffers are emptied.
void use_control_transport(const ControlTransport* transport);
// The layer's `finish`, when one is in use; called on every way out of a
// session that can still say goodbye.
void finish_control_transport();

// Control connection input: the next byte, or -1 at end of stream or error.
int control_getc();
// Control connection output, buffered until control_flush.
void control_write(const char* data, size_t size);
void control_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void control_flush();
// Like control_flush, but a failed write returns false (errno set) instead of
// ending the session, and from then on output is dropped: the caller says
// goodbye in its own way to a peer that cannot hear it any more.
bool control_try_flush();
// Puts `data` back in front of the unread control input: command text that
// was read while a transfer ran but belongs to the commands after it.
void control_unread(const char* data, size_t size);
// Everything read from the control connection and not yet consumed, in
// order; the buffers are emptied. For handing the connection on.
std::string control_take_unread_input();

// IN-BAND URGENT HOOK. A control connection that cannot carry TCP urgent
// data (the TLS relay's socket pair) gets ABOR and STAT in the normal
// stream: once this is on, a complete line that arrives while a transfer
// runs is taken as urgent data (the waits of the copy loops watch the
// control connection too, and `check_control_in_transfer` looks between
// steps that did not wait).
void set_control_lines_urgent(bool on);
bool control_lines_urgent();
// True when a complete line (up to a line feed) is already read and waiting.
bool control_line_buffered();
// Notes urgent data when a complete control line waits; for the copy loops
// between steps. Does nothing unless control lines are urgent in a transfer.
void check_control_in_transfer();

}  // namespace wharfd::server
