// The start-up handshake between the started process and its listener (a
// pipe that outlives both forks) and the service manager's notification
// socket (one datagram, the protocol of sd_notify(3), no library needed).
//
// After the double fork the listener starts its program afresh. A forked
// process's private memory stays linked to its ancestors' reverse maps, so
// every fork the listener makes (at least two per session) and every exit
// below it would copy and unlink the links of start-up's two forks as well;
// a new image has none of them (2-3 % of a session's CPU at 256 at once).
// The pipe, the caller's standard error and passed sockets cross the exec,
// and so does the process name: an exec names the process after the file it
// runs ("exe" for /proc/self/exe), and ps, top, pgrep and killall know the
// server by the name it was started with.
#include "server/readiness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "server/log_line.h"
#include "server/passed_sockets.h"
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

// Set by the detached listener for its new image: "PIPE,STDERR,NAME" (-1
// when the caller's standard error was not kept; NAME, the process name,
// last, so that it may hold anything).
constexpr const char* handed_over_variable = "WHARFD_DETACHED_LISTENER";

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

void set_close_on_exec(int fd, bool on) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, on ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC);
}

// In the listener's new image: what the old one handed over. Once.
bool started_afresh() {
  static bool checked = false, afresh = false;
  if (checked) return afresh;
  checked = true;
  const char* state = std::getenv(handed_over_variable);
  int pipe_end = -1, kept_stderr = -1, name_at = -1;
  if (state && std::sscanf(state, "%d,%d,%n", &pipe_end, &kept_stderr, &name_at) == 2 && pipe_end >= 0 &&
      name_at > 0) {
    word_to_parent = pipe_end;
    caller_stderr = kept_stderr;
    set_close_on_exec(pipe_end, true);
    if (kept_stderr >= 0) set_close_on_exec(kept_stderr, true);
    prctl(PR_SET_NAME, state + name_at);
    detached = afresh = true;
  }
  unsetenv(handed_over_variable);
  return afresh;
}

// The command line as it was given (argument parsing reorders argv's
// pointers, never the strings that the kernel shows here).
std::vector<std::string> original_arguments() {
  std::vector<std::string> arguments;
  FILE* f = std::fopen("/proc/self/cmdline", "re");
  if (!f) return arguments;
  std::string all;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) all.append(buffer, got);
  std::fclose(f);
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

// Descriptors from 3 up that an exec would keep, apart from `kept`.
std::vector<int> inheritable_descriptors(const std::vector<int>& kept) {
  std::vector<int> found;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return found;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || fd < 3 || fd == own) continue;
    const bool is_kept = std::find(kept.begin(), kept.end(), fd) != kept.end();
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (!is_kept && flags >= 0 && !(flags & FD_CLOEXEC)) found.push_back(static_cast<int>(fd));
  }
  closedir(dir);
  return found;
}

// Replaces the listener's image with a new one of the same program and
// command line. Returns only when that cannot be done; the listener then
// goes on in this image.
void start_afresh(const std::vector<int>& passed) {
  std::vector<std::string> arguments = original_arguments();
  char name[17] = {};
  if (arguments.empty() || prctl(PR_GET_NAME, name) != 0 || !pass_on_passed_sockets(passed)) return;
  std::vector<int> kept = passed;
  kept.push_back(word_to_parent);
  if (caller_stderr >= 0) kept.push_back(caller_stderr);
  // The new image opens its own (the transfer log, say); nothing else leaks.
  const std::vector<int> closed_on_exec = inheritable_descriptors(kept);
  for (int fd : closed_on_exec) set_close_on_exec(fd, true);
  for (int fd : kept) set_close_on_exec(fd, false);
  const std::string state = std::to_string(word_to_parent) + "," + std::to_string(caller_stderr) + "," + name;
  setenv(handed_over_variable, state.c_str(), 1);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  unsetenv(handed_over_variable);
  forget_passed_sockets();
  for (int fd : kept) set_close_on_exec(fd, true);
  for (int fd : closed_on_exec) set_close_on_exec(fd, false);
}

}  // namespace

void keep_caller_stderr() {
  if (!started_afresh()) caller_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
}

bool detach_and_wait(const std::vector<int>& passed) {
  if (started_afresh()) return true;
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
  start_afresh(passed);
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
