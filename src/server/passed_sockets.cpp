/*
 * Takes over the descriptors announced in the environment and tells listening sockets from
 * connected ones. The variables are read and then removed, so a second call finds nothing. The two
 * socket tests only query the descriptor.
 */
#include "server/passed_sockets.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wharfd::server {

namespace {

constexpr int first_passed_descriptor = 3;

bool read_number(const char* text, long& value) {
  // Empty text must fail here: strtol would stop at its end and pass it as 0.
  if (!text || !*text) return false;
  char* end = nullptr;
  value = std::strtol(text, &end, 10);
  return *end == '\0';
}

int socket_option(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, option, &value, &length) < 0) return -1;
  return value;
}

void forget_passed_sockets() {
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
}

}  // namespace

std::vector<int> take_passed_sockets() {
  std::vector<int> passed;
  long pid = 0, count = 0;
  bool ours = read_number(std::getenv("LISTEN_PID"), pid) && pid == getpid() &&
              read_number(std::getenv("LISTEN_FDS"), count) && count > 0 && count < 1024;
  forget_passed_sockets();
  if (!ours) return passed;
  // A count of 2 takes descriptors 3 and 4.
  for (int fd = first_passed_descriptor; fd < first_passed_descriptor + count; fd++) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    passed.push_back(fd);
  }
  return passed;
}

bool is_listening_socket(int fd) { return socket_option(fd, SO_ACCEPTCONN) == 1; }

bool is_connected_stream_socket(int fd) {
  sockaddr_storage peer;
  socklen_t length = sizeof peer;
  // A failed query gives -1, which matches neither value, so a descriptor that isn't a socket is
  // refused.
  return socket_option(fd, SO_TYPE) == SOCK_STREAM && socket_option(fd, SO_ACCEPTCONN) == 0 &&
         getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace wharfd::server
