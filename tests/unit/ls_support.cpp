// Scratch trees and captured runs of the lister for its unit tests.
#include "ls_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "ls/lister.h"

namespace wharfd::ls::testing {

namespace {

// Reads with pread from offset 0 because the writer's duplicated descriptor shares this file's
// offset, which its output has left at the end; a plain read would start there and find nothing.
std::string read_all(int fd) {
  std::string text;
  char buffer[8192];
  off_t offset = 0;
  ssize_t got;
  while ((got = pread(fd, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, got);
    offset += got;
  }
  return text;
}

std::string drain(int fd) {
  std::string text;
  char buffer[8192];
  ssize_t got;
  // A pseudo-terminal master reports EIO once the child's side is closed.
  while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) text.append(buffer, got);
  }
  return text;
}

// The pointers are taken only once storage is complete, since growing the vector afterwards could
// move the strings. The caller must keep storage alive and unchanged while argv is in use.
std::vector<char*> argument_vector(const std::vector<std::string>& args,
                                   std::vector<std::string>& storage) {
  storage.assign(1, "/bin/ls");
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

int capture_file(const char* name) {
  const int fd = memfd_create(name, 0);
  if (fd < 0) ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
  return fd;
}

// Setup failures leave with 120 (directory), 121 (dropping ids) or 122 (changing root), which the
// parent sees as the run's status. It ends in _exit, so the forked copy of the test program never
// runs its exit handlers.
[[noreturn]] void run_child(const std::vector<std::string>& args, const RunSettings& settings,
                            int out_fd, int err_fd) {
  if (chdir(settings.directory.c_str()) != 0) _exit(120);
  // Must come after the chdir, which makes "." the requested directory, and before the ids are
  // dropped, since chroot needs privilege.
  if (settings.change_root && (chroot(".") != 0 || chdir("/") != 0)) _exit(122);
  ls::set_started_as_root(settings.started_as_root.value_or(settings.uid == 0));
  if (settings.uid != 0) {
    // Groups go first: once the user id is no longer 0, the process may not change them.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(settings.uid, settings.uid, settings.uid) != 0) {
      _exit(121);
    }
  }
  // Runs without a terminal keep whatever COLUMNS the test process inherited.
  if (settings.terminal) {
    if (settings.columns) {
      setenv("COLUMNS", settings.columns, 1);
    } else {
      unsetenv("COLUMNS");
    }
  }
  dup2(out_fd, STDOUT_FILENO);
  // When merged, both streams share one open file and offset, so messages and listing land in the
  // order written instead of overwriting each other.
  dup2(settings.merge_streams ? out_fd : err_fd, STDERR_FILENO);
  std::vector<std::string> storage;
  std::vector<char*> argv = argument_vector(args, storage);
  // The count leaves out the closing null: for {"-l", "f"} argv holds four pointers and 3 is
  // passed.
  const int status = lister_main(static_cast<int>(argv.size()) - 1, argv.data());
  // _exit does not flush stdio, so buffered listing text would be lost without this.
  std::fflush(stdout);
  _exit(status);
}

}  // namespace

ListerRun run_lister(const std::vector<std::string>& args, const RunSettings& settings) {
  ListerRun run;
  const int out_file = capture_file("ls-out");
  const int err_file = capture_file("ls-err");
  int master = -1;
  int slave = -1;
  if (settings.terminal) {
    winsize window{};
    window.ws_col = settings.window_columns;
    window.ws_row = 24;
    if (openpty(&master, &slave, nullptr, nullptr, &window) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return run;
    }
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);  // bytes as written: no CR before LF
    tcsetattr(slave, TCSANOW, &mode);
  }
  // Text still buffered at the fork would be copied into the child and flushed into the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    if (master >= 0) close(master);
    run_child(args, settings, settings.terminal ? slave : out_file, err_file);
  }
  if (settings.terminal) {
    // While the parent held this side open, the master would never report the end and drain would
    // block.
    close(slave);
    // Drained before waitpid: a child with more output than the terminal buffers would block in
    // write while the parent waited for its exit.
    run.out = drain(master);
    close(master);
  }
  int wait_status = 0;
  waitpid(child, &wait_status, 0);
  // A child killed by a signal gives -1.
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  if (!settings.terminal) run.out = read_all(out_file);
  run.err = read_all(err_file);
  close(out_file);
  close(err_file);
  return run;
}

// Nothing is forked, so state the lister leaves behind carries into the next call, which is what
// tests of repeated runs need. The working directory and both streams belong to the whole process
// and are put back before the captures are read.
ListerRun run_lister_here(const std::vector<std::string>& args, const std::string& directory) {
  ListerRun run;
  const int out_file = capture_file("ls-out");
  const int err_file = capture_file("ls-err");
  const std::filesystem::path saved_directory = std::filesystem::current_path();
  std::fflush(stdout);
  const int saved_out = dup(STDOUT_FILENO);
  const int saved_err = dup(STDERR_FILENO);
  dup2(out_file, STDOUT_FILENO);
  dup2(err_file, STDERR_FILENO);
  std::filesystem::current_path(directory);

  std::vector<std::string> storage;
  std::vector<char*> argv = argument_vector(args, storage);
  run.status = lister_main(static_cast<int>(argv.size()) - 1, argv.data());
  // Flushed while descriptor 1 still points at the capture; later, the text would go to the test's
  // real output.
  std::fflush(stdout);

  std::filesystem::current_path(saved_directory);
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  run.out = read_all(out_file);
  run.err = read_all(err_file);
  close(out_file);
  close(err_file);
  return run;
}

ScratchTree::ScratchTree() {
  char pattern[] = "/tmp/wharfd-ls-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  // mkdtemp has replaced the X's in place, so pattern now holds the real name.
  root_ = pattern;
  chmod(root_.c_str(), 0755);  // readable by the unprivileged runs too
}

ScratchTree::~ScratchTree() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(root_, ignored);
}

// The mode is set by fchmod because the umask would filter the one given to open. Times come last,
// as changing the size updates the modification time.
void ScratchTree::file(const std::string& name, off_t size, mode_t mode, time_t mtime) {
  const std::string full = path(name);
  const int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << full << ": " << std::strerror(errno);
  EXPECT_EQ(ftruncate(fd, size), 0);
  EXPECT_EQ(fchmod(fd, mode), 0);
  close(fd);
  set_times(name, mtime, mtime);
}

void ScratchTree::file_with(const std::string& name, const std::string& bytes, time_t mtime) {
  const std::string full = path(name);
  const int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << full << ": " << std::strerror(errno);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(fchmod(fd, 0644), 0);
  EXPECT_EQ(fsync(fd), 0);  // allocate the blocks now, so st_blocks is final
  close(fd);
  set_times(name, mtime, mtime);
}

// Creating an entry inside later moves the directory's modification time to the present, so call
// set_times again if that time matters.
void ScratchTree::directory(const std::string& name, mode_t mode, time_t mtime) {
  const std::string full = path(name);
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0) << full << ": " << std::strerror(errno);
  EXPECT_EQ(chmod(full.c_str(), mode), 0);
  set_times(name, mtime, mtime);
}

// The target is stored as given and need not exist; a relative one resolves from the link's own
// directory.
void ScratchTree::symlink(const std::string& name, const std::string& target, time_t mtime) {
  const std::string full = path(name);
  ASSERT_EQ(::symlink(target.c_str(), full.c_str()), 0) << full << ": " << std::strerror(errno);
  set_times(name, mtime, mtime);
}

void ScratchTree::set_times(const std::string& name, time_t atime, time_t mtime) {
  const timespec times[2] = {{atime, 0}, {mtime, 0}};
  // Sets a link's own times, not its target's. The status-change time cannot be chosen: this call
  // sets it to the present.
  EXPECT_EQ(utimensat(AT_FDCWD, path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << name << ": " << std::strerror(errno);
}

void ScratchTree::owner(const std::string& name, uid_t uid, gid_t gid) {
  EXPECT_EQ(lchown(path(name).c_str(), uid, gid), 0) << name << ": " << std::strerror(errno);
}

struct stat ScratchTree::status(const std::string& name) const {
  struct stat status {};
  EXPECT_EQ(lstat(path(name).c_str(), &status), 0) << name;
  return status;
}

// had_saved_ tells an unset TZ from an empty one, so the destructor can restore either.
UtcZone::UtcZone() {
  if (const char* zone = std::getenv("TZ")) {
    saved_ = zone;
    had_saved_ = true;
  }
  setenv("TZ", "UTC0", 1);
  tzset();
}

UtcZone::~UtcZone() {
  if (had_saved_) {
    setenv("TZ", saved_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

std::string recent_time_text(time_t when) {
  tm broken{};
  gmtime_r(&when, &broken);
  char text[32];
  // %e pads the day with a space, so old_time gives "Jan  2 03:04 " in the C locale.
  strftime(text, sizeof text, "%b %e %H:%M ", &broken);
  return text;
}

}  // namespace wharfd::ls::testing
