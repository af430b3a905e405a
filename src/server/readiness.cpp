// The start-up handshake between the started process and its listener (a
// pipe that outlives both forks) and the service manager's notification
// socket (one datagram, the protocol of sd_notify(3), no library needed).
#include "server/readiness.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "server/log_line.h"
#include "server/start_up_failure.h"

namespace wharfd::server {

namespace {

int caller_stderr = -1;
int word_to_parent = -1;   // write end of the start-up pipe, in the listener
bool detached = false;
std::string notify_socket;  // NOTIFY_SOCKET as found at start-up
std::string start_failure;  // the first failure reported, until delivered

// The word on the pipe: one byte 'R' for ready, or 'E' and the message.
constexpr char word_ready = 'R';
constexpr char word_failed = 'E';

void close_descriptor(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool write_whole(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t done = write(fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

void print_on_caller_stderr(const std::string& message) {
  if (caller_stderr >= 0) write_start_up_message(caller_stderr, message);
}

// The started process: everything the listener says, until it closes the pipe.
[[noreturn]] void wait_for_listener(int word_from_listener) {
  std::string word;
  char buffer[512];
  for (;;) {
    ssize_t got = read(word_from_listener, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    word.append(buffer, static_cast<size_t>(got));
  }
  if (!word.empty() && word[0] == word_ready) _exit(0);
  if (!word.empty() && word[0] == word_failed)
    print_on_caller_stderr(word.substr(1));
  else
    print_on_caller_stderr("the listener ended before it was ready");
  _exit(1);
}

void notify_service_manager(const std::string& state) {
  if (notify_socket.empty() || (notify_socket[0] != '/' && notify_socket[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (notify_socket.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, notify_socket.data(), notify_socket.size());
  // "@name" is a name in the abstract namespace: a leading zero byte, and
  // the length says where it ends.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notify_socket.size());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length) < 0)
    syslog(LOG_WARNING, "NOTIFY_SOCKET %s: %m", notify_socket.c_str());
  close(fd);
}

bool failed_to_detach() {
  report_start_failure("failed to become a daemon");
  deliver_start_failure();
  return false;
}

}  // namespace

void keep_caller_stderr() { caller_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3); }

bool detach_and_wait() {
  int word[2];
  if (pipe2(word, O_CLOEXEC) < 0) return failed_to_detach();
  pid_t first = fork();
  if (first < 0) {
    close(word[0]);
    close(word[1]);
    return failed_to_detach();
  }
  if (first > 0) {
    close(word[1]);
    wait_for_listener(word[0]);
  }
  close(word[0]);
  word_to_parent = word[1];
  detached = true;
  if (setsid() < 0) return failed_to_detach();
  signal(SIGHUP, SIG_IGN);
  pid_t second = fork();
  if (second < 0) return failed_to_detach();
  if (second > 0) _exit(0);
  return true;
}

int report_start_failure(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string message = log_start_up_failure(format, arguments);
  va_end(arguments);
  if (start_failure.empty()) start_failure = message;
  return -1;
}

void deliver_start_failure() {
  if (word_to_parent >= 0) {
    std::string word = std::string(1, word_failed) + start_failure;
    write_whole(word_to_parent, word.data(), word.size());
    close_descriptor(word_to_parent);
  } else {
    print_on_caller_stderr(start_failure);
  }
}

void log_on_caller_stderr() {
  if (caller_stderr >= 0 && dup2(caller_stderr, 2) == 2) copy_log_to_stderr();
}

void announce_ready() {
  if (const char* socket_path = std::getenv("NOTIFY_SOCKET")) notify_socket = socket_path;
  // Session processes must not talk to the service manager in our name.
  unsetenv("NOTIFY_SOCKET");
  std::string state = "READY=1";
  if (detached) state += "\nMAINPID=" + std::to_string(getpid());
  notify_service_manager(state);
  if (word_to_parent >= 0) {
    write_whole(word_to_parent, &word_ready, 1);
    close_descriptor(word_to_parent);
  }
  close_descriptor(caller_stderr);
  if (detached) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      if (null > 2) close(null);
    }
  }
}

void announce_stopping() { notify_service_manager("STOPPING=1"); }

}  // namespace wharfd::server
