// ASCII restart points, skipping holes.
#include "transfer/ascii_restart.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "server/io.h"
#include "transfer/ascii_conversion.h"

namespace wharfd::transfer {

namespace {

// Counts the hole at `position`, if there is one, without reading it; false
// once the file has no more data. A descriptor that cannot seek (a pipe) or
// a file system without hole information has no holes to skip.
bool count_hole(int fd, off_t& position, AsciiRestartCounter& counter) {
  off_t data = ::lseek(fd, position, SEEK_DATA);
  if (data < 0 && errno == ENXIO) {
    // A hole up to the end of the file, or the end itself.
    struct stat status;
    if (::fstat(fd, &status) < 0 || status.st_size <= position) return false;
    data = status.st_size;
  }
  if (data <= position) {
    if (data < 0) ::lseek(fd, position, SEEK_SET);  // SEEK_DATA not supported: read on from here
    return true;
  }
  position += counter.consume_plain(data - position);
  ::lseek(fd, position, SEEK_SET);
  return true;
}

}  // namespace

bool skip_to_ascii_restart(int fd, int64_t offset, std::string& rest) {
  AsciiRestartCounter counter(offset);
  off_t position = ::lseek(fd, 0, SEEK_CUR);
  const bool seekable = position >= 0;
  char block[64 * 1024];
  while (!counter.reached()) {
    if (seekable) {
      if (!count_hole(fd, position, counter)) {
        errno = 0;
        return false;
      }
      if (counter.reached()) break;
    }
    ssize_t got = server::read_some(fd, block, sizeof block);
    if (got <= 0) {
      if (got == 0) errno = 0;
      return false;
    }
    size_t used = counter.consume(block, static_cast<size_t>(got));
    position += got;
    if (counter.reached()) rest.assign(block + used, static_cast<size_t>(got) - used);
  }
  return true;
}

}  // namespace wharfd::transfer
