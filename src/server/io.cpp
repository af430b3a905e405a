// Blocking calls that survive signals, and the buffered control connection.
#include "server/io.h"

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <ctime>
#include <algorithm>
#include <chrono>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>

#include "server/login_timeout.h"
#include "server/replies.h"
#include "server/session.h"
#include "server/signals.h"

namespace wharfd::server {

namespace {

// The signals whose work a waiting session must not miss. SIGPIPE is not
// among them: a write raises it synchronously and its work runs right after.
const sigset_t& asynchronous_signals() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (int signal_number : {SIGURG, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM}) sigaddset(&s, signal_number);
    return s;
  }();
  return set;
}

// In-band urgent lines (see io.h): whether they are on, and whether the
// control input has ended (then there is nothing more to watch).
bool lines_urgent = false;
bool control_input_ended = false;

bool watching_control(int fd);
void take_available_control_input();
int control_descriptor_for_watch();
int control_output_descriptor();
bool transport_in_use();
[[noreturn]] void login_time_ran_out();

}  // namespace

namespace {

// What is left until `deadline`, never negative.
timespec time_left(const timespec& deadline) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
  if (left.tv_nsec < 0) {
    left.tv_sec -= 1;
    left.tv_nsec += 1000000000L;
  }
  if (left.tv_sec < 0) left = timespec{0, 0};
  return left;
}

}  // namespace

namespace {

// THE CLIENT'S DEPARTURE. A wait for anything but the control connection
// itself (a data connection to be made, a transfer, a data handshake, the
// lister's pipe) watches the control connection too, for its end alone:
// POLLRDHUP, never POLLIN, so that commands the client pipelined stay where
// they are. A reset (POLLHUP, POLLERR) leaves no one to hear a reply: the
// session ends at once. An end of input may be a half-close by a client
// that still takes what it asked for (a script that sent "RETR f" and shut
// down its side), so from then on every such wait is given
// `departure_grace`: one still unanswered by then ends the session, a
// transfer that moves goes on. Either way the ending is the command loop's
// at end of input.
constexpr long departure_grace_ms = 1000;
bool client_finished_sending = false;
bool control_unwatchable = false;  // not an open descriptor in this process

bool watching_departure(int fd) {
  // A transport's stream (TLS before the login) is its own to read; no wait
  // for anything else happens before a login.
  return !transport_in_use() && !control_unwatchable && fd != control_descriptor_for_watch() &&
         fd != control_output_descriptor();
}

timespec now_plus_ms(long ms) {
  timespec at{};
  ::clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_sec += ms / 1000;
  at.tv_nsec += (ms % 1000) * 1000000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  return at;
}

bool passed(const timespec& when) {
  const timespec left = time_left(when);
  return left.tv_sec == 0 && left.tv_nsec == 0;
}

const timespec* earliest(const timespec* a, const timespec* b) {
  if (!a) return b;
  if (!b) return a;
  return (b->tv_sec < a->tv_sec || (b->tv_sec == a->tv_sec && b->tv_nsec < a->tv_nsec)) ? b : a;
}

// What ended a wait besides the descriptor, a signal or the caller's deadline.
enum class WaitEnd { as_asked, client_gone, login_time_up };

}  // namespace

bool wait_for_descriptor(int fd, short events, const timespec* deadline) {
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &asynchronous_signals(), &previous);
  bool in_time = true;
  WaitEnd end = WaitEnd::as_asked;
  // From here a signal stays pending until ppoll lets it in, so a flag that
  // is clear now cannot be set unseen before the wait.
  if (!urgent_data_pending()) {
    run_pending_signal_work();  // only work that ends the session can be due here
    const bool watch = watching_control(fd);
    timespec grace_end = now_plus_ms(departure_grace_ms);
    if (login_time_is_up()) {
      end = WaitEnd::login_time_up;  // a client that trickles bytes keeps the descriptor ready
    } else if (watch && control_line_buffered()) {
      note_urgent_data();
    } else {
      for (;;) {
        const bool departure = watching_departure(fd);
        pollfd ready[2] = {{fd, events, 0}, {-1, 0, 0}};
        if (watch || departure) {
          ready[1].fd = control_descriptor_for_watch();
          ready[1].events = static_cast<short>((watch ? POLLIN : 0) |
                                               (departure && !client_finished_sending ? POLLRDHUP : 0));
        }
        const bool in_grace = departure && client_finished_sending;
        const timespec* until = earliest(earliest(deadline, login_deadline()), in_grace ? &grace_end : nullptr);
        timespec left{};
        if (until) left = time_left(*until);
        const int count = ::ppoll(ready, ready[1].fd >= 0 ? 2 : 1, until ? &left : nullptr, &previous);
        if (count == 0) {
          if (in_grace && passed(grace_end))
            end = WaitEnd::client_gone;
          else if (login_time_is_up())
            end = WaitEnd::login_time_up;
          else
            in_time = false;
          break;
        }
        if (count < 0) break;  // a signal
        const short control = ready[1].revents;
        if (control & POLLNVAL) {
          control_unwatchable = true;
          if (watch) break;
        }
        if (departure && (control & (POLLHUP | POLLERR))) {
          end = WaitEnd::client_gone;
          break;
        }
        if (watch && (control & POLLIN)) {
          take_available_control_input();
          if (control_line_buffered()) note_urgent_data();
          break;
        }
        if (departure && (control & POLLRDHUP)) {
          client_finished_sending = true;
          grace_end = now_plus_ms(departure_grace_ms);
        }
        // News of the control connection alone: the caller's descriptor is
        // still to come.
        if (ready[0].revents != 0) break;
      }
    }
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (end == WaitEnd::client_gone) end_of_input_action();
  if (end == WaitEnd::login_time_up) login_time_ran_out();
  run_pending_signal_work();
  return in_time;
}

namespace {

using Clock = std::chrono::steady_clock;

// Like wait_for_descriptor, but gives up at `deadline`: false when the
// descriptor was not ready by then.
bool wait_for_descriptor_until(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &asynchronous_signals(), &previous);
    int ready = 0;
    if (!urgent_data_pending()) {
      run_pending_signal_work();
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      if (left.count() < 0) left = left.zero();
      timespec timeout{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
      if (const timespec* login = login_deadline()) {
        const timespec login_left = time_left(*login);
        timeout = *earliest(&timeout, &login_left);
      }
      pollfd wanted{fd, events, 0};
      if (!login_time_is_up()) ready = ::ppoll(&wanted, 1, &timeout, &previous);
    }
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (login_time_is_up()) login_time_ran_out();
    run_pending_signal_work();
    if (ready != 0) return true;  // ready, a signal, or an error the next call reports
    if (Clock::now() >= deadline) return false;
    if (urgent_data_pending()) {
      // Still pending after its work ran: this wait is inside that work,
      // and the new urgent data waits for it to end. Wait without it.
      pollfd wanted{fd, events, 0};
      if (::poll(&wanted, 1, 20) > 0) return true;
    }
  }
}

}  // namespace

ssize_t read_some(int fd, void* buffer, size_t size) {
  for (;;) {
    wait_for_descriptor(fd, POLLIN);
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0 || errno != EINTR) {
      int saved = errno;
      run_pending_signal_work();
      errno = saved;
      return n;
    }
  }
}

ssize_t write_some(int fd, const void* buffer, size_t size) {
  for (;;) {
    run_pending_signal_work();
    ssize_t n = ::write(fd, buffer, size);
    if (n >= 0 || errno != EINTR) {
      int saved = errno;
      run_pending_signal_work();
      errno = saved;
      return n;
    }
  }
}

bool write_all(int fd, const void* buffer, size_t size) {
  auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t n = write_some(fd, p, size);
    if (n < 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int accept_connection(int fd, sockaddr* address, socklen_t* length, const timespec* deadline) {
  for (;;) {
    if (!wait_for_descriptor(fd, POLLIN, deadline)) {
      errno = ETIMEDOUT;
      return -1;
    }
    socklen_t wanted = length ? *length : 0;
    int s = ::accept(fd, address, length);
    if (s >= 0 || errno != EINTR) {
      int saved = errno;
      run_pending_signal_work();
      errno = saved;
      return s;
    }
    if (length) *length = wanted;
  }
}

namespace {

// Non-blocking for the lifetime of the guard.
class NonBlockingWhile {
 public:
  explicit NonBlockingWhile(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlockingWhile() {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlockingWhile(const NonBlockingWhile&) = delete;
  NonBlockingWhile& operator=(const NonBlockingWhile&) = delete;

 private:
  int fd_;
  int flags_;
};

}  // namespace

int connect_socket(int fd, const sockaddr* address, socklen_t length, const timespec* deadline) {
  run_pending_signal_work();
  // A blocking connect would wait as long as the kernel retries, unseen by
  // the deadline and by the watch on the control connection: the wait is
  // here.
  NonBlockingWhile non_blocking(fd);
  if (::connect(fd, address, length) == 0) return 0;
  if (errno != EINTR && errno != EINPROGRESS) return -1;
  // An interrupted connect goes on in the background; wait for its outcome.
  for (;;) {
    if (!wait_for_descriptor(fd, POLLOUT, deadline)) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd probe{fd, POLLOUT, 0};
    if (::poll(&probe, 1, 0) == 0) continue;  // woken by a signal, not by the socket
    int error = 0;
    socklen_t error_length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) < 0) return -1;
    if (error != 0) {
      errno = error;
      return -1;
    }
    return 0;
  }
}

void sleep_seconds(unsigned seconds) {
  timespec left{static_cast<time_t>(seconds), 0};
  for (;;) {
    run_pending_signal_work();
    if (::nanosleep(&left, &left) == 0 || errno != EINTR) return;
  }
}

void sleep_until(std::chrono::steady_clock::time_point when) {
  // steady_clock is CLOCK_MONOTONIC here.
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  if (since_epoch < 0) return;
  timespec at{static_cast<time_t>(since_epoch / 1000000000), static_cast<long>(since_epoch % 1000000000)};
  for (;;) {
    run_pending_signal_work();
    if (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != EINTR) return;
  }
}

namespace {

int control_input_fd = 0;
int control_output_fd = 1;
unsigned char input_buffer[4096];
size_t input_start = 0;
size_t input_end = 0;
std::string output_buffer;
std::string unread_input;  // handed back by control_unread, read first
bool control_output_broken = false;  // a write failed: what follows is dropped
const ControlTransport* transport = nullptr;

// A read through the transport, waiting (with the session's signal work)
// for what it asks for; what recv(2) would return.
ssize_t transport_read(void* buffer, size_t size) {
  short wanted = POLLIN;
  for (;;) {
    if (transport->buffered() == 0) wait_for_descriptor(control_input_fd, wanted);
    ssize_t n = transport->receive(buffer, size, wanted);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
  }
}

}  // namespace

void use_control_transport(const ControlTransport* layer) {
  transport = layer;
  use_control_descriptors(control_input_fd, control_output_fd);
}

void finish_control_transport() {
  if (transport) transport->finish();
}

void use_control_descriptors(int input_fd, int output_fd) {
  control_input_fd = input_fd;
  control_output_fd = output_fd;
  client_finished_sending = false;
  control_unwatchable = false;
  input_start = input_end = 0;
  output_buffer.clear();
  unread_input.clear();
  control_output_broken = false;
}

int control_getc() {
  if (!unread_input.empty()) {
    unsigned char c = static_cast<unsigned char>(unread_input.front());
    unread_input.erase(0, 1);
    return c;
  }
  if (input_start == input_end) {
    ssize_t n = transport ? transport_read(input_buffer, sizeof input_buffer)
                          : read_some(control_input_fd, input_buffer, sizeof input_buffer);
    if (n <= 0) return -1;
    input_start = 0;
    input_end = static_cast<size_t>(n);
  }
  return input_buffer[input_start++];
}

void control_unread(const char* data, size_t size) { unread_input.insert(0, data, size); }

std::string control_take_unread_input() {
  std::string pending;
  pending.swap(unread_input);
  pending.append(reinterpret_cast<const char*>(input_buffer + input_start), input_end - input_start);
  input_start = input_end = 0;
  return pending;
}

void set_control_lines_urgent(bool on) {
  lines_urgent = on;
  control_input_ended = false;
}

bool control_lines_urgent() { return lines_urgent; }

bool control_line_buffered() {
  if (unread_input.find('\n') != std::string::npos) return true;
  return std::memchr(input_buffer + input_start, '\n', input_end - input_start) != nullptr;
}

namespace {

int control_descriptor_for_watch() { return control_input_fd; }
int control_output_descriptor() { return control_output_fd; }
bool transport_in_use() { return transport != nullptr; }

bool watching_control(int fd) {
  // A full buffer without a line end is left to the line reader's limits.
  // A transport's stream is its own to read (and no transfer runs through one).
  return lines_urgent && !transport && session.transfer_in_progress != 0 && fd != control_input_fd &&
         !control_input_ended &&
         !(input_start == 0 && input_end == sizeof input_buffer);
}

// Reads what the control connection holds now, without waiting.
void take_available_control_input() {
  if (input_start == input_end) input_start = input_end = 0;
  if (input_end == sizeof input_buffer && input_start > 0) {
    std::memmove(input_buffer, input_buffer + input_start, input_end - input_start);
    input_end -= input_start;
    input_start = 0;
  }
  if (input_end == sizeof input_buffer) return;
  ssize_t n = ::recv(control_input_fd, input_buffer + input_end, sizeof input_buffer - input_end, MSG_DONTWAIT);
  if (n > 0) input_end += static_cast<size_t>(n);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) control_input_ended = true;
}

}  // namespace

void check_control_in_transfer() {
  if (!watching_control(-1) || urgent_data_pending()) return;
  if (!control_line_buffered()) {
    pollfd control{control_input_fd, POLLIN, 0};
    if (::poll(&control, 1, 0) <= 0) return;
    take_available_control_input();
    if (!control_line_buffered()) return;
  }
  note_urgent_data();
}

void control_write(const char* data, size_t size) { output_buffer.append(data, size); }

void control_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    output_buffer.append(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    std::string large(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(large.data(), large.size(), format, args);
    output_buffer.append(large.data(), static_cast<size_t>(n));
  }
  va_end(args);
}

namespace {

// A client that takes no reply byte for the idle time-out is as gone as one
// that sends no command for that long: the session ends the same way
// (status 1, the time-out's log line), its goodbye dropped, for it could
// not be delivered either. Without this a client that stops reading would
// hold its session in a write for ever.
[[noreturn]] void control_output_stalled() {
  control_output_broken = true;
  idle_timeout_action();
}

// True while a reply is being written: a wait there that runs out of login
// time has a client that takes nothing, and the 421 line is dropped too.
bool writing_control_output = false;

void login_time_ran_out() {
  if (writing_control_output) control_output_broken = true;
  login_timeout_action();
}

// Bytes of the control socket's send queue the client has not taken yet,
// or -1 when the descriptor cannot tell (not a socket).
int unsent_control_bytes() {
  int queued = 0;
  return ::ioctl(control_output_fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Waits until the control connection has room for more, or until
// `deadline`, which ends the session. A client that reads slowly still
// takes bytes from the send queue: each time it does, the deadline moves to
// `limit` from then.
void wait_for_room(Clock::time_point& deadline, std::chrono::seconds limit) {
  constexpr std::chrono::seconds look_again{1};
  int queued = unsent_control_bytes();
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) control_output_stalled();
    if (wait_for_descriptor_until(control_output_fd, POLLOUT, std::min(deadline, now + look_again))) return;
    int still_queued = unsent_control_bytes();
    if (queued >= 0 && still_queued >= 0 && still_queued < queued) deadline = Clock::now() + limit;
    queued = still_queued;
  }
}

// Writes all of `data`; no progress for the idle time-out ends the session.
// Non-blocking sends keep the shared descriptor's own flags untouched.
bool write_control_output(const char* data, size_t size) {
  struct Writing {
    Writing() { writing_control_output = true; }
    ~Writing() { writing_control_output = false; }
  } writing;
  const std::chrono::seconds limit{session.idle_timeout};
  auto deadline = Clock::now() + limit;
  while (size > 0) {
    run_pending_signal_work();
    short wanted = POLLOUT;
    ssize_t n = transport ? transport->send(data, size, wanted) : ::send(control_output_fd, data, size, MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = ::write(control_output_fd, data, size);
    int saved = errno;
    run_pending_signal_work();
    if (n >= 0) {
      data += n;
      size -= static_cast<size_t>(n);
      deadline = Clock::now() + limit;
      continue;
    }
    if (saved == EINTR) continue;
    if (saved != EAGAIN && saved != EWOULDBLOCK) {
      errno = saved;
      return false;
    }
    if (wanted != POLLOUT) {
      // The transport waits for the client (a TLS handshake under way): the
      // idle limit holds as for any silent client.
      if (limit.count() <= 0)
        wait_for_descriptor(control_output_fd, wanted);
      else if (!wait_for_descriptor_until(control_output_fd, wanted, deadline))
        control_output_stalled();
    } else if (limit.count() <= 0)
      wait_for_descriptor(control_output_fd, POLLOUT);
    else
      wait_for_room(deadline, limit);
  }
  return true;
}

}  // namespace

bool control_try_flush() {
  if (output_buffer.empty()) return true;
  std::string pending;
  pending.swap(output_buffer);
  if (control_output_broken) return true;
  if (write_control_output(pending.data(), pending.size())) return true;
  control_output_broken = true;
  return false;
}

void control_flush() {
  // A control connection that cannot take a reply is gone: the session
  // ends as after SIGPIPE.
  if (!control_try_flush()) lost_connection_action();
}

}  // namespace wharfd::server
