// Start-up failures, for the log and for whoever started the server.
#include "server/start_up_failure.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "server/log_line.h"

namespace wharfd::server {

bool stderr_is_the_connection() {
  struct stat error_stream;
  if (fstat(2, &error_stream) != 0 || !S_ISSOCK(error_stream.st_mode)) return false;
  // A socket that is not the connection (the journal's stream, say) is the
  // starter's like any pipe.
  for (int fd : {0, 1}) {
    struct stat other;
    if (fstat(fd, &other) == 0 && other.st_dev == error_stream.st_dev && other.st_ino == error_stream.st_ino)
      return true;
  }
  return false;
}

void keep_client_off_stderr() {
  if (!stderr_is_the_connection()) return;
  const int null_fd = open("/dev/null", O_WRONLY);
  // Without /dev/null, closed is what keeps the client from reading it.
  if (null_fd < 0 || dup2(null_fd, 2) < 0) close(2);
  if (null_fd > 2) close(null_fd);
}

void write_start_up_message(int fd, std::string_view text) {
  std::string line = std::string(program_invocation_short_name) + ": ";
  line.append(text);
  line += '\n';
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t done = write(fd, data, left);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    data += done;
    left -= static_cast<size_t>(done);
  }
}

std::string log_start_up_failure(const char* format, va_list arguments) {
  char message[1024];
  std::vsnprintf(message, sizeof message, format, arguments);
  syslog(LOG_ERR, "%s", message);
  return message;
}

void fail_start_up(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string message = log_start_up_failure(format, arguments);
  va_end(arguments);
  // A session of a foreground listener: the log line is on standard error already.
  if (!log_copied_to_stderr()) write_start_up_message(2, message);
  _exit(1);
}

}  // namespace wharfd::server
