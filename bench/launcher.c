/* launcher: the benchmark's super-server. It accepts TCP connections and, for
 * each, forks and executes the server with the connection on descriptors 0
 * and 1, the way inetd does, at the cost of one fork and one exec: a launcher
 * in a scripting language would dominate a sessions-per-second figure.
 *
 * usage: launcher HOST PORT PROGRAM [ARGS...]
 * Prints "LISTENING <port>" once ready; children are reaped automatically.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int listen_on(const char *host, const char *port) {
  struct addrinfo hints, *found;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  int rc = getaddrinfo(host, port, &hints, &found);
  if (rc != 0) {
    fprintf(stderr, "launcher: %s: %s\n", host, gai_strerror(rc));
    exit(1);
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      bind(fd, found->ai_addr, found->ai_addrlen) < 0 || listen(fd, 1024) < 0) {
    perror("launcher: listen");
    exit(1);
  }
  freeaddrinfo(found);
  return fd;
}

static int bound_port(int fd) {
  struct sockaddr_storage address;
  socklen_t length = sizeof address;
  getsockname(fd, (struct sockaddr *)&address, &length);
  if (address.ss_family == AF_INET6) return ntohs(((struct sockaddr_in6 *)&address)->sin6_port);
  return ntohs(((struct sockaddr_in *)&address)->sin_port);
}

/* The server starts with the signal state a super-server gives it: default
 * dispositions and nothing blocked (SIGCHLD is ignored here only so that the
 * kernel reaps the launcher's children). */
static void run_child(int connection, char **argv) {
  signal(SIGCHLD, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
  if (dup2(connection, 0) < 0 || dup2(connection, 1) < 0) _exit(127);
  if (connection > 1) close(connection);
  execv(argv[0], argv);
  _exit(127);
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: launcher HOST PORT PROGRAM [ARGS...]\n");
    return 64;
  }
  int listener = listen_on(argv[1], argv[2]);
  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  printf("LISTENING %d\n", bound_port(listener));
  fflush(stdout);
  for (;;) {
    int connection = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      perror("launcher: accept");
      return 1;
    }
    pid_t child = fork();
    if (child == 0) {
      /* dup2 clears close-on-exec on 0 and 1; the original closes at exec. */
      run_child(connection, argv + 3);
    }
    close(connection);
  }
}
