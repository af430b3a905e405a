// Test support for the lister: a scratch directory tree with fixed times and
// modes, and runners that call lister_main and capture what it writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace wharfd::ls::testing {

// 2020-01-02 03:04:05 UTC: far enough back to show the year.
inline constexpr time_t old_time = 1577934245;

struct ListerRun {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunSettings {
  std::string directory;              // working directory of the run
  uid_t uid = 0;                      // non-zero: run with this real and effective uid
  bool terminal = false;              // standard output on a raw pseudo-terminal
  const char* columns = nullptr;      // COLUMNS for a terminal run (unset if null)
  unsigned short window_columns = 0;  // the terminal's window width
  bool merge_streams = false;         // standard error into the standard output capture
  bool change_root = false;           // run with the directory as the root, as a guest session
  // Whether the server counts as started by root; unset: when uid is 0.
  std::optional<bool> started_as_root;
};

// Runs lister_main({"/bin/ls", args...}) in a forked child.
ListerRun run_lister(const std::vector<std::string>& args, const RunSettings& settings);

// Runs lister_main in this process, capturing both streams.
ListerRun run_lister_here(const std::vector<std::string>& args, const std::string& directory);

// A scratch directory, removed with its contents at the end of the test. All
// helpers take paths relative to it and fail the test on error.
class ScratchTree {
 public:
  ScratchTree();
  ~ScratchTree();
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // A sparse file of the given size (no blocks allocated), mode and time.
  void file(const std::string& name, off_t size = 0, mode_t mode = 0644, time_t mtime = old_time);
  // A file holding these bytes (so it occupies blocks).
  void file_with(const std::string& name, const std::string& bytes, time_t mtime = old_time);
  void directory(const std::string& name, mode_t mode = 0755, time_t mtime = old_time);
  void symlink(const std::string& name, const std::string& target, time_t mtime = old_time);
  void set_times(const std::string& name, time_t atime, time_t mtime);
  void owner(const std::string& name, uid_t uid, gid_t gid);
  struct stat status(const std::string& name) const;

 private:
  std::string root_;
};

// Forces the local time zone to UTC for the test's duration.
class UtcZone {
 public:
  UtcZone();
  ~UtcZone();

 private:
  std::string saved_;
  bool had_saved_ = false;
};

// "Mon dd hh:mm " as the long format shows a recent time, computed in UTC
// with strftime.
std::string recent_time_text(time_t when);

}  // namespace wharfd::ls::testing
