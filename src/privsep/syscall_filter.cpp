// The allow-lists, as classic BPF programs loaded with seccomp(2). Each call
// is here because a path of the session makes it: the command loop and its
// signal work, syslog, the monitor channel and the hand-over (sendmsg and
// recvmsg with descriptors), TLS on the control connection, and after a
// login the file commands, transfers (sendfile, mmap), data connections,
// and the lister child with its stat threads (fork, clone, futex,
// getdents64, statx). Refused calls fail with EPERM: a glibc path that
// probes a call it does not strictly need then goes on with its fallback
// instead of killing a session.
//
// Where the arguments decide the risk they are checked: no mapping or
// protection change that makes memory executable (nothing is loaded once a
// filter is on), clone only with the flags of glibc's fork and of its
// threads (no new namespaces, no vfork-style sharing), prctl only for the
// options the session sets, and before a login signals only to the process
// itself (every pre-login process and relay runs as the same account).
// clone3 answers ENOSYS, so that glibc falls back to clone, whose flags a
// filter can read (clone3 passes them in memory).
//
// The program: the architecture check, the argument checks, then a binary
// search over the runs of allowed call numbers; EPERM for the rest.
#include "privsep/syscall_filter.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <linux/sched.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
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
// and ends; memory, time, its own ids, the monitor channel, and the socket
// pair that a TLS control connection is handed on through at a login.
// (mmap, mprotect, clone, kill, tgkill and prctl come with their arguments
// checked, below.)
const long common_calls[] = {
    CALL(read), CALL(write), CALL(readv), CALL(writev), CALL(close), CALL(close_range), CALL(ppoll),
#ifdef SYS_poll
    CALL(poll), CALL(select), CALL(alarm), CALL(time),
#endif
    CALL(pselect6), CALL(rt_sigaction), CALL(rt_sigprocmask), CALL(rt_sigreturn), CALL(rt_sigsuspend),
    CALL(sigaltstack), CALL(setitimer), CALL(getitimer), CALL(nanosleep), CALL(clock_nanosleep),
    CALL(clock_gettime), CALL(clock_getres), CALL(gettimeofday), CALL(exit), CALL(exit_group),
    CALL(restart_syscall), CALL(brk), CALL(munmap), CALL(mremap), CALL(madvise),
    CALL(futex), CALL(getrandom), CALL(getpid), CALL(gettid), CALL(getppid), CALL(getuid), CALL(geteuid),
    CALL(getgid), CALL(getegid), CALL(getresuid), CALL(getresgid), CALL(getgroups), CALL(uname), CALL(fcntl),
    CALL(fstat), CALL(newfstatat), CALL(statx), CALL(lseek), CALL(dup), CALL(dup3), CALL(sendmsg),
    CALL(recvmsg), CALL(sendto), CALL(recvfrom), CALL(getsockname), CALL(getpeername), CALL(getsockopt),
    CALL(setsockopt), CALL(shutdown), CALL(prlimit64), CALL(sched_yield), CALL(socketpair),
#ifdef SYS_dup2
    CALL(dup2), CALL(getpgrp), CALL(getrlimit),
#endif
};

// After a login: the file system of the account, data connections, the
// lister child and its threads (signals to them, and their start-up calls),
// and the hand-over to the next login.
const long post_login_calls[] = {
    CALL(kill), CALL(tgkill), CALL(set_tid_address), CALL(rseq), CALL(set_robust_list),
    CALL(openat), CALL(faccessat), CALL(faccessat2), CALL(getdents64), CALL(readlinkat), CALL(getcwd),
    CALL(chdir), CALL(fchdir), CALL(mkdirat), CALL(unlinkat), CALL(renameat2), CALL(ftruncate),
    CALL(fallocate), CALL(fadvise64), CALL(readahead), CALL(fsync), CALL(fdatasync), CALL(umask),
    CALL(pread64), CALL(pwrite64), CALL(preadv), CALL(pwritev), CALL(sendfile),
    CALL(pipe2), CALL(mincore), CALL(msync), CALL(bind), CALL(listen), CALL(accept), CALL(accept4),
    CALL(connect), CALL(sched_getaffinity),
    CALL(sched_setaffinity), CALL(sched_getparam), CALL(sched_getscheduler), CALL(getcpu), CALL(membarrier),
    CALL(getrusage), CALL(sysinfo), CALL(flock), CALL(fchmod), CALL(fchmodat), CALL(utimensat),
    CALL(getpgid), CALL(getsid), CALL(times), CALL(ioctl), CALL(wait4),
    CALL(waitid), CALL(statfs), CALL(fstatfs),
#ifdef SYS_open
    CALL(open), CALL(stat), CALL(lstat), CALL(access), CALL(readlink), CALL(mkdir), CALL(rmdir),
    CALL(unlink), CALL(rename), CALL(renameat), CALL(chmod), CALL(pipe), CALL(getdents),
#endif
};

// The flags of glibc's fork() and of its pthread_create() (once clone3 is
// refused): a copy of the process, or a thread of it. Nothing else: no
// CLONE_NEW* namespace (a user namespace would open raw sockets and the
// netfilter options to the session), no CLONE_VFORK, no shared files
// without shared memory.
constexpr uint32_t fork_clone_flags = CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD;
constexpr uint32_t thread_clone_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                                        CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
const uint32_t post_login_clone_flags[] = {fork_clone_flags, thread_clone_flags};

// What the serving processes ask of prctl once the filter is on: the TLS
// control connection makes its process non-dumpable, and the relay gives
// up its parent-death signal.
const uint32_t session_prctl_options[] = {PR_SET_DUMPABLE, PR_SET_PDEATHSIG};

// The address families a logged-in session makes sockets of: the log
// socket is AF_UNIX, data connections are IP. Before a login it makes none
// (its log socket is open already, and its root holds no /dev/log).
const uint32_t post_login_families[] = {AF_UNIX, AF_INET, AF_INET6};

// Before a login ioctl() only asks how much of the replies the client has
// not taken yet (a stalled reply write measures progress by it).
const uint32_t pre_login_ioctls[] = {SIOCOUTQ};

constexpr uint32_t refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr uint32_t not_implemented = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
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
  // family, ioctl() by its request, clone() by its flags); the accumulator
  // holds the call number again afterwards. The values are compared as
  // 64-bit numbers: a high word other than 0 is refused.
  void allow_call_with(uint32_t call, unsigned index, const std::vector<uint32_t>& values) {
    // Skip the whole check unless it is this call.
    const size_t n = values.size();
    const uint8_t check_length = static_cast<uint8_t>(3 + 2 * n + 2);
    add(jump(BPF_JMP | BPF_JEQ | BPF_K, call, 0, check_length));
    add(statement(BPF_LD | BPF_W | BPF_ABS, offset_of_argument_high(index)));
    add(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, static_cast<uint8_t>(2 * n + 1)));
    add(statement(BPF_LD | BPF_W | BPF_ABS, offset_of_argument_low(index)));
    for (uint32_t value : values) {
      add(jump(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
      add(statement(BPF_RET | BPF_K, allow));
    }
    add(statement(BPF_RET | BPF_K, refuse));
    add(statement(BPF_LD | BPF_W | BPF_ABS, offset_of_nr));
  }
  template <size_t N>
  void allow_call_with(uint32_t call, unsigned index, const uint32_t (&values)[N]) {
    allow_call_with(call, index, std::vector<uint32_t>(values, values + N));
  }

  // `call` only when its argument `index` has none of `bits` set (in its
  // low word: mmap's and mprotect's protection).
  void allow_call_without(uint32_t call, unsigned index, uint32_t bits) {
    add(jump(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 4));
    add(statement(BPF_LD | BPF_W | BPF_ABS, offset_of_argument_low(index)));
    add(jump(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1));
    add(statement(BPF_RET | BPF_K, refuse));
    add(statement(BPF_RET | BPF_K, allow));
  }

  // `call` answered with `answer` whatever its arguments.
  void answer_call(uint32_t call, uint32_t answer) {
    add(jump(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
    add(statement(BPF_RET | BPF_K, answer));
  }

  // The whole program; empty when it cannot be built.
  Instructions finish() {
    const Steps steps = steps_of(calls_);
    Instructions tree = Search(steps).code();
    if (tree.empty()) return {};
    instructions_.insert(instructions_.end(), tree.begin(), tree.end());
    return std::move(instructions_);
  }

 private:
  void add(sock_filter instruction) { instructions_.push_back(instruction); }

  std::vector<uint32_t> calls_;
  Instructions instructions_;
};

}  // namespace

std::vector<sock_filter> syscall_filter_program(FilterRole role) {
  Program program;
  program.allow_calls(common_calls);
  program.answer_call(SYS_clone3, not_implemented);
  program.allow_call_without(SYS_mmap, 2, PROT_EXEC);
  program.allow_call_without(SYS_mprotect, 2, PROT_EXEC);
  program.allow_call_with(SYS_prctl, 0, session_prctl_options);
  if (role == FilterRole::post_login) {
    program.allow_calls(post_login_calls);
    program.allow_call_with(SYS_socket, 0, post_login_families);
    program.allow_call_with(SYS_clone, 0, post_login_clone_flags);
  } else {
    // No children before a login, and signals only to itself.
    const std::vector<uint32_t> itself{static_cast<uint32_t>(getpid())};
    program.allow_call_with(SYS_kill, 0, itself);
    program.allow_call_with(SYS_tgkill, 0, itself);
    program.allow_call_with(SYS_ioctl, 1, pre_login_ioctls);
  }
  return program.finish();
}

bool apply_syscall_filter(FilterRole role) {
  std::vector<sock_filter> instructions = syscall_filter_program(role);
  if (instructions.empty() || instructions.size() > BPF_MAXINSNS) {
    errno = E2BIG;
    return false;
  }
  // Loading a filter needs NoNewPrivs or CAP_SYS_ADMIN; the serving
  // processes have set it already, a test child may not have.
  if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  sock_fprog program{static_cast<unsigned short>(instructions.size()), instructions.data()};
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace wharfd::privsep
