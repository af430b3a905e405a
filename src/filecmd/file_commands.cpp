// File and directory commands. Each action answers with exactly one reply;
// the file operations write their log line before they are attempted, so
// the log shows what was asked even when the system refused it.
#include "filecmd/file_commands.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "auth/anonymous_write.h"
#include "filecmd/working_directory.h"
#include "server/io.h"
#include "server/log_line.h"
#include "server/replies.h"
#include "server/session.h"
#include "server/settings.h"
#include "server/signals.h"

namespace wharfd::filecmd {

using server::send_reply;
using server::session;
using server::settings;

namespace {

constexpr int64_t largest_mode = 0777;
constexpr int shortest_idle_limit = 30;

void reply_failure(const char* path, int error) { send_reply(550, "%s: %s.", path, std::strerror(error)); }

void reply_success(const char* command) { send_reply(250, "%s command successful.", command); }

// The directory prefix of a file-operation log line: none for an absolute
// path.
const char* log_prefix(const char* path) { return path[0] == '/' ? "" : server::log_directory_prefix(); }

void log_operation(const char* verb, const char* path) {
  if (settings.logging > 1) server::log_line(LOG_INFO, "%s %s%s", verb, log_prefix(path), path);
}

// Line feeds in [from, to) of the file, read in blocks; -1 when a read fails
// (errno set). A file that shrinks meanwhile ends the count early.
int64_t count_line_feeds(int fd, off_t from, off_t to) {
  static char block[64 * 1024];
  if (lseek(fd, from, SEEK_SET) < 0) return -1;
  int64_t count = 0;
  while (from < to) {
    size_t want = static_cast<size_t>(std::min<off_t>(to - from, static_cast<off_t>(sizeof block)));
    ssize_t n = server::read_some(fd, block, want);
    if (n < 0) return -1;
    if (n == 0) break;
    from += n;
    for (const char* p = block; (p = static_cast<const char*>(std::memchr(p, '\n', block + n - p))); p++) count++;
  }
  return count;
}

// The size a file of SIZE bytes has on an ASCII data connection, where every
// line feed travels as CR LF. -1 when it cannot be read (errno set). Holes
// read as zeros, so only the data between them is read: a large sparse file
// is counted at once instead of after seconds of reading nothing.
int64_t ascii_size(int fd, off_t size) {
  int64_t line_feeds = 0;
  for (off_t position = 0; position < size;) {
    off_t data = lseek(fd, position, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // a hole up to the end
    off_t hole = data < 0 ? -1 : lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      // No hole information from this file system: read the rest.
      data = position;
      hole = size;
    }
    int64_t found = count_line_feeds(fd, data, std::min(hole, size));
    if (found < 0) return -1;
    line_feeds += found;
    position = hole;
  }
  return size + line_feeds;
}

void size_in_ascii(const char* path) {
  // O_NONBLOCK: a FIFO must not hold the session waiting for a writer; it
  // is refused below as not a plain file.
  int fd = open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    reply_failure(path, errno);
    return;
  }
  struct stat status;
  if (fstat(fd, &status) < 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    send_reply(550, "%s: not a plain file.", path);
    return;
  }
  int64_t count = ascii_size(fd, status.st_size);
  int error = errno;
  close(fd);
  if (count < 0)
    reply_failure(path, error);
  else
    send_reply(213, "%jd", static_cast<intmax_t>(count));
}

}  // namespace

std::optional<std::string> current_directory() {
  char* text = getcwd(nullptr, 0);
  if (text) {
    std::string copy = text;
    std::free(text);
    return copy;
  }
  if (errno == ENOMEM) {
    std::fputs("memory exhausted\n", stderr);
    server::end_session(1);
  }
  return std::nullopt;
}

void change_directory(const char* path) {
  if (chdir(path) < 0)
    reply_failure(path, errno);
  else
    reply_success("CWD");
}

void print_working_directory() {
  auto directory = current_directory();
  if (!directory)
    send_reply(550, "%s.", std::strerror(errno));
  else
    send_reply(257, "\"%s\" is current directory.", directory->c_str());
}

void make_directory(const char* path) {
  if (!auth::may_change(auth::Change::make_directory, path)) return;
  log_operation("mkdir", path);
  if (mkdir(path, 0777) < 0) {
    reply_failure(path, errno);
    return;
  }
  if (path[0] == '/') {
    send_reply(257, "\"%s\" new directory created.", path);
    return;
  }
  auto directory = current_directory();
  if (!directory) {
    send_reply(257, "(unknown absolute name) new directory created.");
    return;
  }
  if (*directory == "/") directory->clear();
  send_reply(257, "\"%s/%s\" new directory created.", directory->c_str(), path);
}

void remove_directory(const char* path) {
  if (!auth::may_change(auth::Change::remove_directory, path)) return;
  log_operation("rmdir", path);
  if (rmdir(path) < 0)
    reply_failure(path, errno);
  else
    reply_success("RMD");
}

void delete_path(const char* path) {
  if (!auth::may_change(auth::Change::remove, path)) return;
  log_operation("delete", path);
  // The status is the link target's, so a dangling link is reported
  // missing and a link to a directory goes to rmdir, which refuses it;
  // neither call follows the link, so no target is ever removed.
  struct stat status;
  if (stat(path, &status) < 0) {
    reply_failure(path, errno);
    return;
  }
  int result = S_ISDIR(status.st_mode) ? rmdir(path) : unlink(path);
  if (result < 0)
    reply_failure(path, errno);
  else
    reply_success("DELE");
}

std::optional<std::string> rename_source_check(const std::string& path) {
  if (!auth::may_change(auth::Change::rename, path.c_str())) return std::nullopt;
  struct stat status;
  if (stat(path.c_str(), &status) < 0) {
    reply_failure(path.c_str(), errno);
    return std::nullopt;
  }
  send_reply(350, "File exists, ready for destination name");
  return path;
}

void rename_path(const char* from, const char* to) {
  if (!auth::may_change(auth::Change::rename, to)) return;
  if (settings.logging > 1) {
    std::string from_prefix = log_prefix(from);  // the prefix text is reused by the next call
    server::log_line(LOG_INFO, "%s %s%s %s%s", "rename", from_prefix.c_str(), from, log_prefix(to), to);
  }
  if (rename(from, to) < 0)
    reply_failure("rename", errno);
  else
    reply_success("RNTO");
}

void size_command(const char* path) {
  switch (session.transfer_type) {
    case server::transfer_type_ascii: size_in_ascii(path); return;
    case server::transfer_type_image:
    case server::transfer_type_local: {
      struct stat status;
      if (stat(path, &status) < 0 || !S_ISREG(status.st_mode))
        send_reply(550, "%s: not a plain file.", path);
      else
        send_reply(213, "%ju", static_cast<uintmax_t>(status.st_size));
      return;
    }
    default: {
      static const char type_letters[] = "?AEIL";
      int type = session.transfer_type;
      char letter = type >= 0 && type < 5 ? type_letters[type] : '?';
      send_reply(504, "SIZE not implemented for Type %c.", letter);
      return;
    }
  }
}

void mdtm_command(const char* path) {
  struct stat status;
  if (stat(path, &status) < 0) {
    send_reply(550, "%s: %s", path, std::strerror(errno));
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    send_reply(550, "%s: not a plain file.", path);
    return;
  }
  struct tm utc;
  if (!gmtime_r(&status.st_mtime, &utc)) {
    send_reply(550, "%s: %s", path, std::strerror(errno));
    return;
  }
  send_reply(213, "%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
             utc.tm_min, utc.tm_sec);
}

void site_umask(std::optional<int64_t> mask) {
  if (!mask) {
    mode_t current = umask(0);
    umask(current);
    send_reply(200, "Current UMASK is %03o", static_cast<unsigned>(current));
    return;
  }
  if (!auth::may_change(auth::Change::change_mask, "UMASK")) return;
  if (*mask < 0 || *mask > largest_mode) {
    send_reply(501, "Bad UMASK value");
    return;
  }
  mode_t previous = umask(static_cast<mode_t>(*mask));
  send_reply(200, "UMASK set to %03o (was %03o)", static_cast<unsigned>(*mask), static_cast<unsigned>(previous));
}

void site_idle(std::optional<int64_t> seconds) {
  if (!seconds) {
    send_reply(200, "Current IDLE time limit is %d seconds; max %d", session.idle_timeout, settings.max_timeout);
    return;
  }
  if (*seconds < shortest_idle_limit || *seconds > static_cast<int64_t>(settings.max_timeout)) {
    send_reply(501, "Maximum IDLE time must be between 30 and %d seconds", settings.max_timeout);
    return;
  }
  session.idle_timeout = static_cast<int>(*seconds);
  server::arm_idle_timer();
  send_reply(200, "Maximum IDLE time set to %d seconds", session.idle_timeout);
}

void site_chmod(int64_t mode, const char* path) {
  if (!auth::may_change(auth::Change::change_mode, path)) return;
  if (mode < 0 || mode > largest_mode) {
    send_reply(501, "CHMOD: Mode value must be between 0 and 0777");
    return;
  }
  if (chmod(path, static_cast<mode_t>(mode)) < 0)
    reply_failure(path, errno);
  else
    send_reply(200, "CHMOD command successful.");
}

}  // namespace wharfd::filecmd
