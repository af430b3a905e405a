// The serving processes' system-call filters, applied for real in a forked
// child: what a session needs still works, and calls that would reach
// beyond the session (tracing, mounting, raw sockets, changing ids) fail
// with EPERM.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/mount.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "privsep/syscall_filter.h"

namespace wharfd::testing {
namespace {

using privsep::FilterRole;

struct Call {
  const char* name;
  std::function<long()> make;  // the call's result; -1 with errno on failure
};

long open_socket(int family, int type) {
  int fd = socket(family, type, 0);
  if (fd >= 0) close(fd);
  return fd;
}

long fork_and_reap() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  if (pid < 0) return -1;
  int status = 0;
  return waitpid(pid, &status, 0) == pid ? 0 : -1;
}

const std::vector<Call> forbidden_everywhere = {
    {"ptrace", [] { return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }},
    {"mount", [] { return static_cast<long>(mount("none", "/mnt", "tmpfs", 0, nullptr)); }},
    {"socket(AF_PACKET)", [] { return open_socket(AF_PACKET, SOCK_RAW); }},
    {"setuid", [] { return static_cast<long>(setuid(0)); }},
    {"setresgid", [] { return static_cast<long>(setresgid(0, 0, 0)); }},
    {"chroot", [] { return static_cast<long>(chroot("/")); }},
    {"unshare", [] { return static_cast<long>(unshare(CLONE_NEWNS)); }},
};

const std::vector<Call> needed_after_login = {
    {"socket(AF_INET)", [] { return open_socket(AF_INET, SOCK_STREAM); }},
    {"socket(AF_INET6)", [] { return open_socket(AF_INET6, SOCK_STREAM); }},
    {"fork and wait", fork_and_reap},
    {"getcwd", [] {
       char buffer[4096];
       return getcwd(buffer, sizeof buffer) != nullptr ? 0L : -1L;
     }},
};

// The queue of a socket that has sent nothing: what a stalled reply asks.
long unsent_bytes(unsigned long request) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
  int queued = 0;
  long result = ioctl(pair[0], request, &queued);
  close(pair[0]);
  close(pair[1]);
  return result;
}

const std::vector<Call> needed_before_login = {
    {"ioctl(SIOCOUTQ)", [] { return unsent_bytes(SIOCOUTQ); }},
    // The TLS relay; nobody waits for it (children are left to the system).
    {"fork", [] {
       pid_t pid = fork();
       if (pid == 0) _exit(0);
       return static_cast<long>(pid);
     }},
};

const std::vector<Call> forbidden_before_login = {
    {"ioctl(TIOCSTI)", [] { return unsent_bytes(TIOCSTI); }},
    {"socket(AF_INET)", [] { return open_socket(AF_INET, SOCK_STREAM); }},
    {"socket(AF_UNIX)", [] { return open_socket(AF_UNIX, SOCK_STREAM); }},
    {"mkdir", [] { return static_cast<long>(mkdir("/tmp/wharfd-filter-test", 0700)); }},
};

// Runs `call` in a child under `role`'s filter: "ok", "EPERM" or the errno.
std::string outcome_under(FilterRole role, const Call& call) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    std::string result;
    if (!privsep::apply_syscall_filter(role)) {
      result = "filter not loaded";
    } else {
      errno = 0;
      long value = call.make();
      result = value >= 0 ? "ok" : errno == EPERM ? "EPERM" : std::to_string(errno);
    }
    (void)!write(pipe_ends[1], result.data(), result.size());
    _exit(0);
  }
  close(pipe_ends[1]);
  std::string result;
  char buffer[64];
  ssize_t n;
  while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<size_t>(n));
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return result;
}

TEST(SyscallFilter, RefusesWhatNoSessionNeeds) {
  for (FilterRole role : {FilterRole::pre_login, FilterRole::post_login}) {
    for (const Call& call : forbidden_everywhere) {
      EXPECT_EQ(outcome_under(role, call), "EPERM") << call.name << ", role " << static_cast<int>(role);
    }
  }
}

TEST(SyscallFilter, PreLoginProcessMakesNoSocketsOrFiles) {
  for (const Call& call : forbidden_before_login) {
    EXPECT_EQ(outcome_under(FilterRole::pre_login, call), "EPERM") << call.name;
  }
  for (const Call& call : needed_before_login) {
    EXPECT_EQ(outcome_under(FilterRole::pre_login, call), "ok") << call.name;
  }
  rmdir("/tmp/wharfd-filter-test");
}

TEST(SyscallFilter, PostLoginProcessKeepsWhatASessionUses) {
  for (const Call& call : needed_after_login) {
    EXPECT_EQ(outcome_under(FilterRole::post_login, call), "ok") << call.name;
  }
}

}  // namespace
}  // namespace wharfd::testing
