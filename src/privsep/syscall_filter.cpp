// The allow-lists, as classic BPF programs loaded with seccomp(2). Each call
// is here because a path of the session makes it: the command loop and its
// signal work, syslog, the monitor channel and the hand-over (sendmsg and
// recvmsg with descriptors), and after a login the file commands, transfers
// (sendfile, mmap), data connections, and the lister child with its
// stat threads (clone, futex, getdents64, statx). Refused calls fail with
// EPERM: a glibc path that probes a call it does not strictly need then goes
// on with its fallback instead of killing a session.
//
// The program: the architecture check, socket() with its family checked,
// then a binary search over the runs of allowed call numbers; EPERM for the
// rest.
#include "privsep/syscall_filter.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace wharfd::privsep {

namespace {

#if defined(__x86_64__)
constexpr uint32_t this_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t this_architecture = AUDIT_ARCH_AARCH64;
#else
#error "the system-call filter knows no audit architecture for this target"
#endif

// A call this architecture lacks (open, stat, fork on some) is left out.
#define CALL(name) SYS_##name

// Both roles: a process that reads commands, answers, waits for signals
// and ends; memory, time, its own ids, and the monitor channel.
const long common_calls[] = {
    CALL(read), CALL(write), CALL(readv), CALL(writev), CALL(close), CALL(close_range), CALL(ppoll),
#ifdef SYS_poll
    CALL(poll), CALL(select), CALL(alarm), CALL(time),
#endif
    CALL(pselect6), CALL(rt_sigaction), CALL(rt_sigprocmask), CALL(rt_sigreturn), CALL(rt_sigsuspend),
    CALL(sigaltstack), CALL(setitimer), CALL(getitimer), CALL(nanosleep), CALL(clock_nanosleep),
    CALL(clock_gettime), CALL(clock_getres), CALL(gettimeofday), CALL(exit), CALL(exit_group),
    CALL(restart_syscall), CALL(brk), CALL(mmap), CALL(munmap), CALL(mremap), CALL(madvise), CALL(mprotect),
    CALL(futex), CALL(getrandom), CALL(getpid), CALL(gettid), CALL(getppid), CALL(getuid), CALL(geteuid),
    CALL(getgid), CALL(getegid), CALL(getresuid), CALL(getresgid), CALL(getgroups), CALL(uname), CALL(fcntl),
    CALL(fstat), CALL(newfstatat), CALL(statx), CALL(lseek), CALL(dup), CALL(dup3), CALL(sendmsg),
    CALL(recvmsg), CALL(sendto), CALL(recvfrom), CALL(getsockname), CALL(getpeername), CALL(getsockopt),
    CALL(setsockopt), CALL(shutdown), CALL(tgkill), CALL(rseq), CALL(set_robust_list), CALL(prlimit64),
    CALL(sched_yield),
    // The TLS relay: a child with a socket pair that it relays through,
    // which takes no new privileges and is not dumpable.
    CALL(clone), CALL(clone3), CALL(socketpair), CALL(prctl), CALL(set_tid_address),
#ifdef SYS_fork
    CALL(fork),
#endif
#ifdef SYS_dup2
    CALL(dup2), CALL(getpgrp), CALL(getrlimit),
#endif
};

// After a login: the file system of the account, data connections, the
// lister child and its threads, and the hand-over to the next login.
const long post_login_calls[] = {
    CALL(openat), CALL(faccessat), CALL(faccessat2), CALL(getdents64), CALL(readlinkat), CALL(getcwd),
    CALL(chdir), CALL(fchdir), CALL(mkdirat), CALL(unlinkat), CALL(renameat2), CALL(ftruncate),
    CALL(fallocate), CALL(fadvise64), CALL(readahead), CALL(fsync), CALL(fdatasync), CALL(umask),
    CALL(pread64), CALL(pwrite64), CALL(preadv), CALL(pwritev), CALL(sendfile),
    CALL(pipe2), CALL(mincore), CALL(msync), CALL(bind), CALL(listen), CALL(accept), CALL(accept4),
    CALL(connect), CALL(sched_getaffinity),
    CALL(sched_setaffinity), CALL(sched_getparam), CALL(sched_getscheduler), CALL(getcpu), CALL(membarrier),
    CALL(getrusage), CALL(sysinfo), CALL(flock), CALL(fchmod), CALL(fchmodat), CALL(utimensat),
    CALL(getpgid), CALL(getsid), CALL(times), CALL(kill), CALL(ioctl), CALL(wait4),
    CALL(waitid), CALL(statfs), CALL(fstatfs),
#ifdef SYS_open
    CALL(open), CALL(stat), CALL(lstat), CALL(access), CALL(readlink), CALL(mkdir), CALL(rmdir),
    CALL(unlink), CALL(rename), CALL(renameat), CALL(chmod), CALL(pipe), CALL(vfork),
    CALL(getdents),
#endif
};

// The address families a logged-in session makes sockets of: the log
// socket is AF_UNIX, data connections are IP. Before a login it makes none
// (its log socket is open already, and its root holds no /dev/log).
const uint32_t post_login_families[] = {AF_UNIX, AF_INET, AF_INET6};

// Before a login ioctl() only asks how much of the replies the client has
// not taken yet (a stalled reply write measures progress by it).
const uint32_t pre_login_ioctls[] = {SIOCOUTQ};

constexpr uint32_t refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr uint32_t allow = SECCOMP_RET_ALLOW;

constexpr uint32_t offset_of_nr = offsetof(seccomp_data, nr);
constexpr uint32_t offset_of_arch = offsetof(seccomp_data, arch);
// The low and high words of an argument (little-endian targets).
constexpr uint32_t offset_of_argument_low(unsigned index) { return offsetof(seccomp_data, args) + 8 * index; }
constexpr uint32_t offset_of_argument_high(unsigned index) { return offset_of_argument_low(index) + 4; }

sock_filter statement(uint16_t code, uint32_t k) { return sock_filter{code, 0, 0, k}; }
sock_filter jump(uint16_t code, uint32_t k, uint8_t if_true, uint8_t if_false) {
  return sock_filter{code, if_true, if_false, k};
}

using Instructions = std::vector<sock_filter>;

// The allowed numbers as a step function over the number line: `bounds`
// are where the answer changes, starting with refuse below bounds[0].
struct Steps {
  std::vector<uint32_t> bounds;
};

Steps steps_of(std::vector<uint32_t> calls) {
  std::sort(calls.begin(), calls.end());
  calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
  Steps steps;
  for (size_t i = 0; i < calls.size(); i++) {
    if (i == 0 || calls[i] != calls[i - 1] + 1) steps.bounds.push_back(calls[i]);       // allowed from here
    if (i + 1 == calls.size() || calls[i + 1] != calls[i] + 1) steps.bounds.push_back(calls[i] + 1);  // refused
  }
  return steps;
}

// A binary search over the regions between the bounds: region r (below
// bounds[r], at or above bounds[r - 1]) is allowed when r is odd. Each
// comparison jumps straight to the next comparison or to one of the two
// shared answers at the end. The kernel translates and compiles every
// instruction at each login, so the length counts: a linear list of
// comparisons cost a millisecond, this a small part of one.
class Search {
 public:
  explicit Search(const Steps& steps) : steps_(steps) {}

  // The comparisons, then `ret allow`, `ret refuse`; empty when a jump
  // would reach further than a conditional jump can.
  Instructions code() {
    const Target root = emit(0, steps_.bounds.size());
    const size_t allow_at = nodes_.size();
    const size_t refuse_at = allow_at + 1;
    Instructions code;
    if (root.node < 0) {
      code.push_back(statement(BPF_RET | BPF_K, root.allowed ? allow : refuse));
      return code;
    }
    for (size_t i = 0; i < nodes_.size(); i++) {
      auto distance = [&](const Target& t) {
        const size_t to = t.node >= 0 ? static_cast<size_t>(t.node) : (t.allowed ? allow_at : refuse_at);
        return to - (i + 1);
      };
      const size_t if_true = distance(nodes_[i].at_or_above);
      const size_t if_false = distance(nodes_[i].below);
      if (if_true > 255 || if_false > 255) return {};
      code.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, nodes_[i].bound, static_cast<uint8_t>(if_true),
                          static_cast<uint8_t>(if_false)));
    }
    code.push_back(statement(BPF_RET | BPF_K, allow));
    code.push_back(statement(BPF_RET | BPF_K, refuse));
    return code;
  }

 private:
  struct Target {
    long node = -1;  // index of a comparison, or -1 for an answer
    bool allowed = false;
  };
  struct Node {
    uint32_t bound;
    Target below;
    Target at_or_above;
  };

  Target emit(size_t first_region, size_t last_region) {
    if (first_region == last_region) return Target{-1, first_region % 2 == 1};
    const size_t middle = (first_region + last_region + 1) / 2;
    const size_t index = nodes_.size();
    nodes_.push_back(Node{steps_.bounds[middle - 1], {}, {}});
    const Target below = emit(first_region, middle - 1);
    const Target above = emit(middle, last_region);
    nodes_[index].below = below;
    nodes_[index].at_or_above = above;
    return Target{static_cast<long>(index), false};
  }

  const Steps& steps_;
  std::vector<Node> nodes_;
};

class Program {
 public:
  Program() {
    // When a filter is loaded the kernel runs it for every call number of
    // both architectures, with interrupts off under the signal lock, to
    // cache the calls it always allows. A serving process makes a few
    // hundred calls before it ends, so the cache costs it more than it
    // saves, and the interrupts held off slow the other CPUs' sessions
    // (sessions/s at 256 clients rose by a sixth without it). A first load
    // the kernel cannot evaluate ahead of time turns the cache off; the
    // next instruction overwrites the accumulator.
    add(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, instruction_pointer)));
    add(statement(BPF_LD | BPF_W | BPF_ABS, offset_of_arch));
    add(jump(BPF_JMP | BPF_JEQ | BPF_K, this_architecture, 1, 0));
    add(statement(BPF_RET | BPF_K, refuse));
    add(statement(BPF_LD | BPF_W | BPF_ABS, offset_of_nr));
#ifdef __x86_64__
    // The x32 numbers share this architecture; none is allowed.
    add(jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    add(statement(BPF_RET | BPF_K, refuse));
#endif
  }

  template <size_t N>
  void allow_calls(const long (&list)[N]) {
    for (long call : list) calls_.push_back(static_cast<uint32_t>(call));
  }

  // `call` only with its argument `index` among `values` (socket() by its
  // family, ioctl() by its request); the accumulator holds the call number
  // again afterwards.
  template <size_t N>
  void allow_call_with(uint32_t call, unsigned index, const uint32_t (&values)[N]) {
    // Skip the whole check unless it is this call.
    const uint8_t check_length = static_cast<uint8_t>(3 + 2 * N + 2);
    add(jump(BPF_JMP | BPF_JEQ | BPF_K, call, 0, check_length));
    add(statement(BPF_LD | BPF_W | BPF_ABS, offset_of_argument_high(index)));
    add(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, static_cast<uint8_t>(2 * N + 1)));
    add(statement(BPF_LD | BPF_W | BPF_ABS, offset_of_argument_low(index)));
    for (uint32_t family : values) {
      add(jump(BPF_JMP | BPF_JEQ | BPF_K, family, 0, 1));
      add(statement(BPF_RET | BPF_K, allow));
    }
    add(statement(BPF_RET | BPF_K, refuse));
    add(statement(BPF_LD | BPF_W | BPF_ABS, offset_of_nr));
  }

  bool load() {
    const Steps steps = steps_of(calls_);
    Instructions tree = Search(steps).code();
    if (tree.empty()) {
      errno = E2BIG;
      return false;
    }
    instructions_.insert(instructions_.end(), tree.begin(), tree.end());
    sock_fprog program{static_cast<unsigned short>(instructions_.size()), instructions_.data()};
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
  }

 private:
  void add(sock_filter instruction) { instructions_.push_back(instruction); }

  std::vector<uint32_t> calls_;
  Instructions instructions_;
};

}  // namespace

bool apply_syscall_filter(FilterRole role) {
  Program program;
  program.allow_calls(common_calls);
  if (role == FilterRole::post_login) {
    program.allow_calls(post_login_calls);
    program.allow_call_with(SYS_socket, 0, post_login_families);
  } else {
    program.allow_call_with(SYS_ioctl, 1, pre_login_ioctls);
  }
  // Loading a filter needs NoNewPrivs or CAP_SYS_ADMIN; the serving
  // processes have set it already, a test child may not have.
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return program.load();
}

}  // namespace wharfd::privsep
