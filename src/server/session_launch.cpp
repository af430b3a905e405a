// The session is started with posix_spawn: glibc's shares the listener's
// memory until the exec (CLONE_VM | CLONE_VFORK) instead of copying its page
// tables for a process that replaces them at once, and the descriptors and
// the signal mask are set on the way by the kernel's side of the exec, with
// no code of ours running between the fork and the exec.
//
// The program is /proc/self/exe, not the path the server was started with:
// a relative path may no longer lead there, and a package upgrade that
// replaced the file would start sessions of another version than the
// listener that parsed their options; /proc/self/exe is the listener's own
// image, even once its file is replaced. An exec names the process after
// the file ("exe"); the session takes the listener's name back (ps, pgrep
// and killall know the server by the name it was started with).
#include "server/session_launch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "server/log_line.h"

extern char** environ;

namespace wharfd::server {

namespace {

// "LOG,COPY,NAME": the transfer log's descriptor (or -1), 1 when log lines
// are copied to standard error, and the process name, last, as it may hold
// anything.
constexpr const char* hand_over_variable = "WHARFD_LISTENER_SESSION";
constexpr int passed_transfer_log = 3;
constexpr const char* own_program = "/proc/self/exe";

// The command line as it was given (argument parsing reorders argv's
// pointers, never the strings that the kernel shows here).
std::vector<std::string> original_arguments() {
  std::vector<std::string> arguments;
  FILE* f = std::fopen("/proc/self/cmdline", "re");
  if (!f) return arguments;
  std::string all;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) all.append(buffer, got);
  std::fclose(f);
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

}  // namespace

SessionLauncher::SessionLauncher(int transfer_log, const sigset_t& session_mask)
    : transfer_log_(transfer_log), session_mask_(session_mask), arguments_(original_arguments()) {
  const std::string prefix = std::string(hand_over_variable) + "=";
  for (char** variable = environ; *variable != nullptr; variable++)
    if (std::strncmp(*variable, prefix.c_str(), prefix.size()) != 0) environment_.push_back(*variable);
  char name[17] = {};
  prctl(PR_GET_NAME, name);
  environment_.push_back(prefix + std::to_string(transfer_log >= 0 ? passed_transfer_log : -1) + "," +
                         (log_copied_to_stderr() ? "1" : "0") + "," + name);
  argv_ = pointers_to(arguments_);
  envp_ = pointers_to(environment_);
}

pid_t SessionLauncher::launch(int connection) const {
  if (arguments_.empty()) {
    errno = ENOENT;
    return -1;
  }
  // The connection onto 0 and 1 before the transfer log onto 3, which may
  // be where the connection was; then nothing else of the listener's.
  FileActions files;
  posix_spawn_file_actions_adddup2(&files.actions, connection, 0);
  posix_spawn_file_actions_adddup2(&files.actions, connection, 1);
  if (transfer_log_ >= 0) posix_spawn_file_actions_adddup2(&files.actions, transfer_log_, passed_transfer_log);
  posix_spawn_file_actions_addclosefrom_np(&files.actions, passed_transfer_log + (transfer_log_ >= 0 ? 1 : 0));
  SpawnAttributes attributes;
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setsigmask(&attributes.attributes, &session_mask_);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, own_program, &files.actions, &attributes.attributes, argv_.data(), envp_.data());
  if (failed != 0) {
    errno = failed;
    return -1;
  }
  return pid;
}

std::optional<ListenerHandOver> take_listener_hand_over() {
  std::optional<ListenerHandOver> hand_over;
  const char* value = std::getenv(hand_over_variable);
  int transfer_log = 0, copied = 0, name_at = 0;
  if (value && std::sscanf(value, "%d,%d,%n", &transfer_log, &copied, &name_at) == 2 && name_at > 0 &&
      (transfer_log == -1 || transfer_log == passed_transfer_log) && (copied == 0 || copied == 1)) {
    prctl(PR_SET_NAME, value + name_at);
    hand_over = ListenerHandOver{transfer_log, copied == 1};
  }
  unsetenv(hand_over_variable);
  return hand_over;
}

}  // namespace wharfd::server
