// The daemon's pid file. It is written under a new name in its directory and
// renamed into place, so a link planted at the path is replaced, never
// followed; a path that holds anything but a pid file of root's (a link, a
// directory, a FIFO, a file of another owner or with other names) is left
// alone and the start fails. At the stop the name is removed only while it
// still holds the file written.
//
//   std::optional<PidFile> written = write_pid_file("/run/wharfd.pid");
//   if (!written) ... reported (readiness.h report_start_failure)
//   ...
//   remove_pid_file(*written);
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace wharfd::server {

struct PidFile {
  std::string path;
  dev_t device = 0;  // the written file's identity, to know it again
  ino_t inode = 0;
};

// Writes this process's pid, mode 0644. Nothing when it could not or would
// not (the reason reported as a start-up failure).
std::optional<PidFile> write_pid_file(const std::string& path);

// Removes the path's name if it is still the regular file that was written.
void remove_pid_file(const PidFile& written);

}  // namespace wharfd::server
