// The standalone listener of daemon mode. The started process detaches with
// two forks and waits for the listener's word (readiness.h); the listener
// then accepts on its sockets, applies the session limits and starts each
// admitted connection's session as a super-server does, with a fresh exec
// (session_launch.h).
//
// Signals follow the session's rule: SIGCHLD, SIGTERM and SIGINT are blocked
// except inside the one ppoll, where their handlers only set flags (what a
// ready connection kept pending there is taken right after it); reaping and
// stopping run after it in normal context.
#include "server/listener.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "server/accept_pause.h"
#include "server/passed_sockets.h"
#include "server/pid_file.h"
#include "server/readiness.h"
#include "server/session_launch.h"
#include "server/session_table.h"
#include "server/settings.h"
#include "server/wtmp_file.h"

namespace wharfd::server {

namespace {

// A burst of clients (hundreds of session loops starting at once) must find
// room in the accept queue instead of waiting for SYN retransmissions.
constexpr int listen_backlog = 511;

volatile sig_atomic_t child_ended = 0;
volatile sig_atomic_t stop_signal = 0;

void record_child_ended(int) { child_ended = 1; }
void record_stop_signal(int signal_number) { stop_signal = signal_number; }

sigset_t listener_signals;  // SIGCHLD, SIGTERM, SIGINT
sigset_t wait_mask;         // the mask inside ppoll: the listener's signals let in

void install_listener_signal_handlers() {
  sigemptyset(&listener_signals);
  for (int s : {SIGCHLD, SIGTERM, SIGINT}) sigaddset(&listener_signals, s);
  sigprocmask(SIG_BLOCK, &listener_signals, &wait_mask);
  for (int s : {SIGCHLD, SIGTERM, SIGINT}) sigdelset(&wait_mask, s);

  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = record_child_ended;
  action.sa_flags = SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
  action.sa_handler = record_stop_signal;
  action.sa_flags = 0;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // A service manager's reload signal must not end the listener, nor a
  // standard error whose reader is gone (the log copied there, --foreground).
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

unsigned ftp_port() {
  const servent* service = getservbyname(settings.listen_service, "tcp");
  return service ? ntohs(static_cast<uint16_t>(service->s_port)) : settings.listen_default_port;
}

std::string port_text() {
  if (!settings.listen_port.empty()) return settings.listen_port;
  return std::to_string(ftp_port());
}

// `v6only`: -1 leaves the system default, else the IPV6_V6ONLY value.
int listen_on(const addrinfo* result, int v6only) {
  int fd = socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC, result->ai_protocol);
  if (fd < 0) return -1;
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) syslog(LOG_ERR, "control setsockopt: %m");
  if (v6only >= 0 && result->ai_family == AF_INET6) {
    // A socket asked to take IPv6 clients only and that cannot be made so
    // is not opened at all: it would take IPv4 clients it was not meant for.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) < 0) {
      syslog(v6only ? LOG_ERR : LOG_DEBUG, "setsockopt bindv6only: %m");
      if (v6only) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
      }
    }
  }
  if (bind(fd, result->ai_addr, result->ai_addrlen) < 0 || listen(fd, listen_backlog) < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// The listening socket on the wildcard address, or -1.
int open_wildcard_listener() {
  std::string port = port_text();
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = settings.address_family != 0 ? settings.address_family : AF_INET6;
  addrinfo* results = nullptr;
  int status = getaddrinfo(nullptr, port.c_str(), &hints, &results);
  if (status != 0) return report_start_failure("control socket: %s", gai_strerror(status));
  // By default one socket serves IPv6 and IPv4-mapped clients alike; -6
  // restricts it to IPv6 whatever the system's default is.
  int v6only = settings.address_family == AF_INET6 ? 1 : 0;
  int fd = -1;
  for (const addrinfo* result = results; result && fd < 0; result = result->ai_next) fd = listen_on(result, v6only);
  int saved = errno;
  freeaddrinfo(results);
  if (fd < 0) {
    errno = saved;
    return report_start_failure("control socket: %m");
  }
  return fd;
}

// A socket on one --listen address, or -1. An IPv6 address listens for
// IPv6 only, so that [::] and 0.0.0.0 can both be given.
int open_address_listener(const ListenAddress& address) {
  std::string port = address.port.empty() ? port_text() : address.port;
  std::string name = listen_address_text(address, port);
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = address.family;
  addrinfo* results = nullptr;
  int status = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &results);
  if (status != 0) return report_start_failure("control socket %s: %s", name.c_str(), gai_strerror(status));
  int fd = listen_on(results, 1);
  int saved = errno;
  freeaddrinfo(results);
  if (fd < 0) {
    errno = saved;
    return report_start_failure("control socket %s: %m", name.c_str());
  }
  return fd;
}

std::string socket_name(int fd) {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
  if (address.ss_family == AF_INET6) return std::string("[") + host + "]:" + port;
  return std::string(host) + ":" + port;
}

// Every socket the listener accepts on, or an empty list after a reported
// failure.
std::vector<int> open_listeners(const std::vector<int>& passed) {
  std::vector<int> listeners;
  auto give_up = [&listeners] {
    for (int fd : listeners) close(fd);
    return std::vector<int>{};
  };
  if (!passed.empty()) {
    for (int fd : passed) {
      if (!is_listening_socket(fd)) {
        report_start_failure("LISTEN_FDS: descriptor %d is not a listening socket", fd);
        return give_up();
      }
      listeners.push_back(fd);
    }
  } else if (settings.listen_addresses.empty()) {
    int fd = open_wildcard_listener();
    if (fd < 0) return give_up();
    listeners.push_back(fd);
  } else {
    for (const ListenAddress& address : settings.listen_addresses) {
      int fd = open_address_listener(address);
      if (fd < 0) return give_up();
      listeners.push_back(fd);
    }
  }
  // Non-blocking: a client that is gone before accept must not hold up the
  // other sockets.
  for (int fd : listeners) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return listeners;
}

// Where the listener was told to listen, once it does.
void log_listening_addresses(const std::vector<int>& listeners, const std::vector<int>& passed) {
  if (!passed.empty() || !settings.listen_addresses.empty() || !settings.listen_port.empty())
    for (int fd : listeners) syslog(LOG_INFO, "listening on %s", socket_name(fd).c_str());
}

std::string limit_text(int limit) { return limit > 0 ? std::to_string(limit) : std::string("no limit"); }

void log_session_limits(const SessionTable& table) {
  if (table.max_sessions() == 0 && table.max_per_address() == 0) return;
  syslog(LOG_INFO, "session limits: %s in all, %s per client address", limit_text(table.max_sessions()).c_str(),
         limit_text(table.max_per_address()).c_str());
}

// Over a limit: one reply, written without waiting, and the connection is
// closed; no session process is started for it.
void refuse(int connection, Admission admission, const std::string& address, const SessionTable& table) {
  char reply[160];
  if (admission == Admission::too_many_sessions) {
    std::snprintf(reply, sizeof reply, "421 Too many sessions (at most %d); try again later.\r\n",
                  table.max_sessions());
    syslog(LOG_NOTICE, "refused connection from %s: %d sessions running, the limit is %d", address.c_str(),
           table.sessions(), table.max_sessions());
  } else {
    std::snprintf(reply, sizeof reply, "421 Too many sessions from your address (at most %d); try again later.\r\n",
                  table.max_per_address());
    syslog(LOG_NOTICE, "refused connection from %s: %d sessions from this address, the limit is %d",
           address.c_str(), table.sessions_from(address), table.max_per_address());
  }
  send(connection, reply, std::strlen(reply), MSG_DONTWAIT | MSG_NOSIGNAL);
  close(connection);
}

// ppoll runs a handler only when a signal interrupts it; when a connection
// is ready too, it returns that and leaves the signal pending. Under a steady
// stream of clients that is every time, so what is pending is taken here:
// otherwise ended sessions would stay unreaped (and counted against the
// limits) and SIGTERM unheard for as long as the stream lasts.
void take_pending_signals() {
  const timespec now{0, 0};
  for (;;) {
    const int signal_number = sigtimedwait(&listener_signals, nullptr, &now);
    if (signal_number < 0) return;
    if (signal_number == SIGCHLD)
      child_ended = 1;
    else
      stop_signal = signal_number;
  }
}

int64_t monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A session's monitor writes its own logout record, even on a termination
// signal; one killed outright leaves it to the listener that reaps it.
void reap_children(SessionTable& table) {
  child_ended = 0;
  pid_t pid;
  int status = 0;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    const int sessions_before = table.sessions();
    table.remove(pid);
    const bool was_session = table.sessions() < sessions_before;
    if (was_session && WIFSIGNALED(status)) write_logout_of_killed_monitor(pid);
  }
}

[[noreturn]] void stop_listening(const std::vector<int>& listeners, const std::optional<PidFile>& pid_file,
                                 const SessionTable& table) {
  for (int fd : listeners) close(fd);
  syslog(LOG_INFO, "got signal %s: the listener stops, %d sessions go on", strsignal(stop_signal), table.sessions());
  if (pid_file) remove_pid_file(*pid_file);
  announce_stopping();
  _exit(0);
}

// A failed accept never stops the listener. A shortage of descriptors or
// memory leaves the connection queued: the accepts pause while it lasts
// (accept_pause.h). Any other error took its one connection with it and is
// logged, with a short pause in case it comes back at once.
void survive_failed_accept(AcceptPause& pause) {
  if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) return;
  if (AcceptPause::is_shortage(errno)) return pause.failed(errno, monotonic_ms());
  syslog(LOG_ERR, "accept: %m");
  poll(nullptr, 0, 100);
}

// A session that cannot be started leaves its client unanswered, as a
// super-server's would: the connection is closed and nothing is counted.
void start_session(const SessionLauncher& launcher, int connection, const std::string& address,
                   SessionTable& table) {
  const pid_t pid = launcher.launch(connection);
  if (pid < 0)
    syslog(LOG_ERR, "session for %s: %m", address.c_str());
  else
    table.add(pid, address);
  close(connection);
}

}  // namespace

int standalone_listener(const std::string& pid_file, const std::vector<int>& passed, int transfer_log) {
  if (!settings.foreground && !detach_and_wait()) return -1;
  install_listener_signal_handlers();
  std::vector<int> listeners = open_listeners(passed);
  if (listeners.empty()) {
    deliver_start_failure();
    return -1;
  }
  std::optional<PidFile> written_pid_file;
  if (!settings.foreground || settings.pid_file_given) {
    written_pid_file = write_pid_file(pid_file);
    if (!written_pid_file) {
      for (int fd : listeners) close(fd);
      deliver_start_failure();
      return -1;
    }
  }
  // Journald and container runtimes collect a foreground service's
  // standard error: from here on the log lines go there too.
  if (settings.foreground && !settings.syslog_only) log_on_caller_stderr();
  log_listening_addresses(listeners, passed);
  SessionTable table{settings.max_sessions, settings.max_per_address};
  log_session_limits(table);
  announce_ready();
  // After the word to the starter: the sessions get the environment and
  // the standard error that the listener keeps.
  const SessionLauncher launcher(transfer_log, wait_mask);

  std::vector<pollfd> waiting;
  for (int fd : listeners) waiting.push_back({fd, POLLIN, 0});
  AcceptPause pause;
  for (;;) {
    if (stop_signal) stop_listening(listeners, written_pid_file, table);
    if (child_ended) reap_children(table);
    // While accepts pause, the wait leaves the listening sockets out.
    const int64_t paused_ms = pause.left_ms(monotonic_ms());
    const timespec limit{static_cast<time_t>(paused_ms / 1000), static_cast<long>(paused_ms % 1000) * 1000000};
    const nfds_t polled = paused_ms > 0 ? 0 : waiting.size();
    const int ready_count = ppoll(waiting.data(), polled, paused_ms > 0 ? &limit : nullptr, &wait_mask);
    take_pending_signals();
    if (ready_count <= 0) continue;
    for (const pollfd& ready : waiting) {
      if (!(ready.revents & POLLIN)) continue;
      sockaddr_storage peer;
      socklen_t peer_length = sizeof peer;
      sockaddr* peer_address = reinterpret_cast<sockaddr*>(&peer);
      int connection = accept4(ready.fd, peer_address, &peer_length, SOCK_CLOEXEC);
      if (connection < 0) {
        survive_failed_accept(pause);
        // The other sockets would meet the same shortage.
        if (pause.left_ms(monotonic_ms()) > 0) break;
        continue;
      }
      pause.succeeded();
      std::string address = address_key(peer_address);
      Admission admission = table.admit(address);
      if (admission != Admission::admitted)
        refuse(connection, admission, address, table);
      else
        start_session(launcher, connection, address, table);
    }
  }
}

}  // namespace wharfd::server
