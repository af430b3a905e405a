// The standalone listener of daemon mode. The started process detaches with
// two forks; the listener then accepts on the FTP port and forks one child
// per connection, which returns into start-up with the connection on
// descriptors 0 and 1, exactly as a super-server would have left it.
#include "server/listener.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "server/settings.h"

namespace wharfd::server {

namespace {

constexpr int listen_backlog = 32;

// Fork twice around setsid: the listener is no session leader and can never
// regain a controlling terminal. Working directory and descriptors stay.
bool become_daemon() {
  pid_t first = fork();
  if (first < 0) return false;
  if (first > 0) _exit(0);
  if (setsid() < 0) return false;
  signal(SIGHUP, SIG_IGN);
  pid_t second = fork();
  if (second < 0) return false;
  if (second > 0) _exit(0);
  return true;
}

void install_child_reaper() {
  struct sigaction action {};
  action.sa_handler = reap_children;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, nullptr);
}

unsigned ftp_port() {
  const servent* service = getservbyname("ftp", "tcp");
  return service ? ntohs(static_cast<uint16_t>(service->s_port)) : 21;
}

int listen_on(const addrinfo* result) {
  int fd = socket(result->ai_family, result->ai_socktype, result->ai_protocol);
  if (fd < 0) return -1;
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) syslog(LOG_ERR, "control setsockopt: %m");
  if (result->ai_family == AF_INET6) {
    // By default one socket serves IPv6 and IPv4-mapped clients alike; -6
    // restricts the daemon to IPv6 whatever the system's default is, and a
    // listener that cannot be restricted is not opened at all.
    const bool ipv6_only = settings.address_family == AF_INET6;
    int only = ipv6_only ? 1 : 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) < 0) {
      syslog(ipv6_only ? LOG_ERR : LOG_DEBUG, "setsockopt bindv6only: %m");
      if (ipv6_only) {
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

// The listening socket on the wildcard address of the FTP port, or -1.
int open_control_listener() {
  char port[8];
  std::snprintf(port, sizeof port, "%u", ftp_port());
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = settings.address_family != 0 ? settings.address_family : AF_INET6;
  addrinfo* results = nullptr;
  int status = getaddrinfo(nullptr, port, &hints, &results);
  if (status != 0) {
    syslog(LOG_ERR, "control socket: %s", gai_strerror(status));
    return -1;
  }
  int fd = -1;
  for (const addrinfo* result = results; result && fd < 0; result = result->ai_next) fd = listen_on(result);
  int saved = errno;
  freeaddrinfo(results);
  if (fd < 0) {
    errno = saved;
    syslog(LOG_ERR, "control socket: %m");
  }
  return fd;
}

void write_pid_file(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) {
    syslog(LOG_ERR, "can't open %s: %m", path.c_str());
    return;
  }
  std::fprintf(file, "%d\n", static_cast<int>(getpid()));
  fchmod(fileno(file), 0644);
  std::fclose(file);
}

// A failed accept never stops the listener. Errors that a retry cannot cure
// at once (descriptor or memory shortage) get a short pause so that the loop
// does not spin while they last.
void survive_failed_accept() {
  if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) return;
  syslog(LOG_ERR, "accept: %m");
  poll(nullptr, 0, 100);
}

}  // namespace

void reap_children(int) {
  int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

int standalone_listener(const std::string& pid_file, sockaddr* peer_address, socklen_t* peer_length) {
  if (!become_daemon()) {
    syslog(LOG_ERR, "failed to become a daemon");
    return -1;
  }
  install_child_reaper();
  int listener = open_control_listener();
  if (listener < 0) return -1;
  write_pid_file(pid_file);

  for (;;) {
    *peer_length = sizeof(sockaddr_storage);
    int connection = accept(listener, peer_address, peer_length);
    if (connection < 0) {
      survive_failed_accept();
      continue;
    }
    pid_t child = fork();
    if (child == 0) {
      dup2(connection, 0);
      dup2(connection, 1);
      close(listener);
      return connection;
    }
    // Also when the fork failed: that connection is closed unserved.
    close(connection);
  }
}

}  // namespace wharfd::server
