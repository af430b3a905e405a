// The allow-lists. Each call is here because a path of the session makes
// it: the command loop and its signal work, syslog, the monitor channel and
// the hand-over (sendmsg/recvmsg with descriptors), and after a login the
// file commands, transfers (sendfile, splice, mmap), data connections, and
// the lister child with its stat threads (clone, futex, getdents64, statx).
// Refused calls fail with EPERM: a glibc path that probes a call it does not
// strictly need then goes on with its fallback instead of killing a session.
#include "privsep/syscall_filter.h"

#include <cerrno>
#include <seccomp.h>
#include <sys/socket.h>

namespace wharfd::privsep {

namespace {

// Both roles: a process that reads commands, answers, waits for signals
// and ends; memory, time, its own ids, and the monitor channel.
constexpr int common_calls[] = {
    SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev), SCMP_SYS(close),
    SCMP_SYS(close_range), SCMP_SYS(ppoll), SCMP_SYS(poll), SCMP_SYS(pselect6), SCMP_SYS(select),
    SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigsuspend),
    SCMP_SYS(sigaltstack), SCMP_SYS(alarm), SCMP_SYS(setitimer), SCMP_SYS(getitimer), SCMP_SYS(nanosleep),
    SCMP_SYS(clock_nanosleep), SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday),
    SCMP_SYS(time), SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(restart_syscall), SCMP_SYS(brk),
    SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(mprotect),
    SCMP_SYS(futex), SCMP_SYS(getrandom), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid),
    SCMP_SYS(getuid), SCMP_SYS(geteuid), SCMP_SYS(getgid), SCMP_SYS(getegid), SCMP_SYS(getresuid),
    SCMP_SYS(getresgid), SCMP_SYS(getgroups), SCMP_SYS(getpgrp), SCMP_SYS(uname), SCMP_SYS(fcntl),
    SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(lseek), SCMP_SYS(dup), SCMP_SYS(dup2),
    SCMP_SYS(dup3), SCMP_SYS(sendmsg), SCMP_SYS(recvmsg), SCMP_SYS(sendto), SCMP_SYS(recvfrom),
    SCMP_SYS(getsockname), SCMP_SYS(getpeername), SCMP_SYS(getsockopt),
    SCMP_SYS(setsockopt), SCMP_SYS(shutdown), SCMP_SYS(tgkill), SCMP_SYS(rseq),
    SCMP_SYS(set_robust_list), SCMP_SYS(prlimit64), SCMP_SYS(getrlimit), SCMP_SYS(sched_yield),
    
};

// After a login: the file system of the account, data connections, the
// lister child and its threads, and the hand-over to the next login.
constexpr int post_login_calls[] = {
    SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2),
    SCMP_SYS(getdents64), SCMP_SYS(getdents), SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(getcwd),
    SCMP_SYS(chdir), SCMP_SYS(fchdir), SCMP_SYS(mkdir), SCMP_SYS(mkdirat), SCMP_SYS(rmdir),
    SCMP_SYS(unlink), SCMP_SYS(unlinkat), SCMP_SYS(rename), SCMP_SYS(renameat), SCMP_SYS(renameat2),
    SCMP_SYS(ftruncate), SCMP_SYS(fallocate), SCMP_SYS(fadvise64), SCMP_SYS(readahead), SCMP_SYS(fsync),
    SCMP_SYS(fdatasync), SCMP_SYS(umask), SCMP_SYS(pread64), SCMP_SYS(pwrite64), SCMP_SYS(preadv),
    SCMP_SYS(pwritev), SCMP_SYS(sendfile), SCMP_SYS(splice), SCMP_SYS(tee), SCMP_SYS(pipe), SCMP_SYS(pipe2),
    SCMP_SYS(mincore), SCMP_SYS(msync), SCMP_SYS(bind), SCMP_SYS(listen), SCMP_SYS(accept),
    SCMP_SYS(accept4), SCMP_SYS(clone), SCMP_SYS(clone3), SCMP_SYS(fork), SCMP_SYS(vfork),
    SCMP_SYS(set_tid_address), SCMP_SYS(sched_getaffinity), SCMP_SYS(membarrier), SCMP_SYS(getrusage),
    SCMP_SYS(sysinfo), SCMP_SYS(flock), SCMP_SYS(fchmod), SCMP_SYS(chmod), SCMP_SYS(fchmodat),
    SCMP_SYS(statfs), SCMP_SYS(fstatfs), SCMP_SYS(sched_getparam), SCMP_SYS(sched_getscheduler),
    SCMP_SYS(sched_setaffinity), SCMP_SYS(getcpu), SCMP_SYS(utimensat), SCMP_SYS(getpgid),
    SCMP_SYS(getsid), SCMP_SYS(times), SCMP_SYS(socketpair), SCMP_SYS(connect), SCMP_SYS(kill),
    SCMP_SYS(ioctl), SCMP_SYS(wait4), SCMP_SYS(waitid), SCMP_SYS(openat), SCMP_SYS(open),
};

// The address families a logged-in session makes sockets of: the log
// socket is AF_UNIX, data connections are IP. Before a login it makes none
// (its log socket is open already, and its root holds no /dev/log).
constexpr int post_login_families[] = {AF_UNIX, AF_INET, AF_INET6};

template <size_t N>
bool allow_all(scmp_filter_ctx filter, const int (&calls)[N]) {
  for (int call : calls) {
    // A call this architecture does not have (open on some) is negative.
    if (call < 0) continue;
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) != 0) return false;
  }
  return true;
}

template <size_t N>
bool allow_socket_families(scmp_filter_ctx filter, const int (&families)[N]) {
  for (int family : families) {
    const scmp_arg_cmp first_argument{0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(family), 0};
    if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(socket), 1, first_argument) != 0)
      return false;
  }
  return true;
}

}  // namespace

bool apply_syscall_filter(FilterRole role) {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) {
    errno = ENOMEM;
    return false;
  }
  bool built = allow_all(filter, common_calls);
  if (role == FilterRole::post_login)
    built = built && allow_all(filter, post_login_calls) && allow_socket_families(filter, post_login_families);
  int result = built ? seccomp_load(filter) : -EINVAL;
  seccomp_release(filter);
  if (result != 0) {
    errno = -result;
    return false;
  }
  return true;
}

}  // namespace wharfd::privsep
