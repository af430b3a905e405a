// The pid file is root's, in a directory that someone else may be able to
// write (a careless -p, a shared /var/run). Opening the path for writing
// would follow a link planted there and truncate and chmod its target
// (/etc/shadow, say). Instead the file is made under a fresh name with
// O_CREAT|O_EXCL|O_NOFOLLOW and renamed over the path: rename replaces a
// name, whatever it points to, and never writes through it. The check of
// what the path holds beforehand is what keeps the daemon from taking over
// a name it did not make; a swap between the check and the rename can at
// worst cost that name, never the contents of any file. The removal at the
// stop is the same: lstat, then unlink, which removes a name and nothing
// it points to.
#include "server/pid_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

#include "server/readiness.h"

namespace wharfd::server {

namespace {

// Closes the descriptor on every way out, keeping errno for the report.
class ScopedDescriptor {
 public:
  explicit ScopedDescriptor(int fd) : fd_(fd) {}
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
  ~ScopedDescriptor() {
    if (fd_ < 0) return;
    const int saved = errno;
    close(fd_);
    errno = saved;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The directory part (with its slash; links in it are followed, as in any
// path) and the last name, the one that is never followed.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// Why what `found` describes is not a pid file that may be replaced, or
// empty when it is one: a regular file of root's with no other name.
std::string why_left_alone(const struct stat& found) {
  if (S_ISLNK(found.st_mode)) return "it is a symbolic link";
  if (S_ISDIR(found.st_mode)) return "it is a directory";
  if (!S_ISREG(found.st_mode)) return "it is not a regular file";
  if (found.st_uid != 0) return "it belongs to uid " + std::to_string(found.st_uid);
  if (found.st_nlink != 1) return "it has " + std::to_string(found.st_nlink) + " links";
  return "";
}

// A path beside the pid file that nothing had: "DIRECTORY/.NAME.RANDOM".
std::string fresh_path(const std::string& directory, const std::string& name, unsigned attempt) {
  unsigned long long random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
    random = (static_cast<unsigned long long>(getpid()) << 16) + attempt;
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx", random);
  return directory + "." + name + suffix;
}

// Creates a new file under a fresh name; its descriptor, or -1. One
// descriptor at a time, as ever: a start under a tight limit still fits.
int create_fresh(const std::string& directory, const std::string& name, std::string& created) {
  // Someone who plants names ahead of us only makes us draw again.
  constexpr unsigned attempts = 16;
  for (unsigned attempt = 0; attempt < attempts; attempt++) {
    created = fresh_path(directory, name, attempt);
    const int fd = open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool write_whole(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t done = write(fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

}  // namespace

std::optional<PidFile> write_pid_file(const std::string& path) {
  const auto [directory_path, name] = split_path(path);
  auto cannot = [&path](const char* what) -> std::optional<PidFile> {
    report_start_failure("can't %s %s: %m", what, path.c_str());
    return std::nullopt;
  };
  if (name.empty() || name == "." || name == "..") {
    errno = EISDIR;
    return cannot("open");
  }
  struct stat found;
  if (lstat(path.c_str(), &found) == 0) {
    const std::string why = why_left_alone(found);
    if (!why.empty()) {
      report_start_failure("won't replace pid file %s: %s", path.c_str(), why.c_str());
      return std::nullopt;
    }
  } else if (errno != ENOENT) {
    return cannot("open");
  }

  std::string fresh;
  const ScopedDescriptor file(create_fresh(directory_path, name, fresh));
  if (file.get() < 0) return cannot("open");
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  struct stat written;
  // The mode as asked, whatever the umask took away.
  if (!write_whole(file.get(), text, static_cast<size_t>(length)) || fchmod(file.get(), 0644) != 0 ||
      fstat(file.get(), &written) != 0 || rename(fresh.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    unlink(fresh.c_str());
    errno = saved;
    return cannot("write");
  }
  return PidFile{path, written.st_dev, written.st_ino};
}

void remove_pid_file(const PidFile& written) {
  struct stat found;
  if (lstat(written.path.c_str(), &found) != 0) return;
  // Another file or a link put in its place is someone else's: only the
  // name of the file this process wrote is removed (unlink never follows).
  if (!S_ISREG(found.st_mode) || found.st_dev != written.device || found.st_ino != written.inode) {
    syslog(LOG_NOTICE, "pid file %s is no longer the one written: left alone", written.path.c_str());
    return;
  }
  unlink(written.path.c_str());
}

}  // namespace wharfd::server
