// The serving processes' system-call filters. The compiled programs are
// evaluated here for every call number against each role's list, and with
// the arguments that decide the risk (clone flags, executable mappings,
// signals, prctl options, socket families); then they are applied for real
// in a forked child: what a session needs still works, and calls that would
// reach beyond the session fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "privsep/syscall_filter.h"

namespace wharfd::testing {
namespace {

using privsep::FilterRole;

constexpr uint32_t allowed = SECCOMP_RET_ALLOW;
// The low 16 bits of an errno verdict carry the error number, so comparing whole words checks the
// action and the errno together: this one is the errno action with 1 in its low bits.
constexpr uint32_t eperm = SECCOMP_RET_ERRNO | EPERM;
// Only clone3 is expected to get ENOSYS. Its flags sit in a structure behind a pointer, which a
// filter cannot read, and the C library answers ENOSYS by falling back to clone, whose flags are a
// plain argument.
constexpr uint32_t enosys = SECCOMP_RET_ERRNO | ENOSYS;

// A classic BPF interpreter for the instructions the filters use.
uint32_t evaluate(const std::vector<sock_filter>& program, const seccomp_data& data) {
  uint32_t accumulator = 0;
  // Jump offsets count from the following instruction, and the loop's own increment supplies that
  // step. A jump of 2 taken at index 4 sets pc to 6, and the loop then goes on at 7; an offset of
  // 0 simply falls through.
  for (size_t pc = 0; pc < program.size(); pc++) {
    const sock_filter& op = program[pc];
    switch (op.code) {
      // The operand is a byte offset into seccomp_data: 0 is the call number, 4 the architecture,
      // and 16 + 8 * i the low half of argument i. One load takes 32 bits, so a program sees the
      // upper half of an argument only by a second load four bytes further on.
      case BPF_LD | BPF_W | BPF_ABS: {
        uint32_t word;
        std::memcpy(&word, reinterpret_cast<const char*>(&data) + op.k, sizeof word);
        accumulator = word;
        break;
      }
      case BPF_JMP | BPF_JEQ | BPF_K: pc += accumulator == op.k ? op.jt : op.jf; break;
      case BPF_JMP | BPF_JGE | BPF_K: pc += accumulator >= op.k ? op.jt : op.jf; break;
      case BPF_JMP | BPF_JSET | BPF_K: pc += (accumulator & op.k) != 0 ? op.jt : op.jf; break;
      case BPF_RET | BPF_K: return op.k;
      // An instruction unknown to this interpreter fails the test instead of being skipped. The 0
      // returned equals none of the three expected verdicts, so the caller's comparison fails as
      // well.
      default: ADD_FAILURE() << "instruction " << op.code << " at " << pc; return 0;
    }
  }
  ADD_FAILURE() << "the program ran off its end";
  return 0;
}

// Asks the program built for the role about one call without making it. Arguments left out are
// zero, so a row that gives only the flags of clone is judged with the other five at 0.
uint32_t verdict(FilterRole role, long call, std::vector<uint64_t> args = {}) {
  seccomp_data data{};
  data.nr = static_cast<int>(call);
  data.arch = AUDIT_ARCH_X86_64;
  // seccomp_data has room for six arguments; further ones are dropped.
  for (size_t i = 0; i < args.size() && i < 6; i++) data.args[i] = args[i];
  return evaluate(privsep::syscall_filter_program(role), data);
}

// What each role does, call by call. Calls whose arguments are checked are
// in the table of the next test instead.
const std::set<long> common_calls = {
    SYS_read, SYS_write, SYS_readv, SYS_writev, SYS_close, SYS_close_range, SYS_ppoll, SYS_poll, SYS_select,
    SYS_alarm, SYS_time, SYS_pselect6, SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_rt_sigreturn,
    SYS_rt_sigsuspend, SYS_sigaltstack, SYS_setitimer, SYS_getitimer, SYS_nanosleep, SYS_clock_nanosleep,
    SYS_clock_gettime, SYS_clock_getres, SYS_gettimeofday, SYS_exit, SYS_exit_group, SYS_restart_syscall,
    SYS_brk, SYS_munmap, SYS_mremap, SYS_madvise, SYS_futex, SYS_getrandom, SYS_getpid, SYS_gettid,
    SYS_getppid, SYS_getuid, SYS_geteuid, SYS_getgid, SYS_getegid, SYS_getresuid, SYS_getresgid,
    SYS_getgroups, SYS_uname, SYS_fcntl, SYS_fstat, SYS_newfstatat, SYS_statx, SYS_lseek, SYS_dup, SYS_dup2,
    SYS_dup3, SYS_sendmsg, SYS_recvmsg, SYS_sendto, SYS_recvfrom, SYS_getsockname, SYS_getpeername,
    SYS_getsockopt, SYS_setsockopt, SYS_shutdown, SYS_prlimit64, SYS_sched_yield, SYS_socketpair,
    SYS_getpgrp, SYS_getrlimit,
};
// These are added to common_calls for the post-login role, not used instead of them. SYS_kill,
// SYS_tgkill and SYS_ioctl are in argument_checked too, which the sweep looks at first, so their
// verdicts are tested by the rows of argument_cases.
const std::set<long> post_login_only = {
    SYS_kill, SYS_tgkill, SYS_set_tid_address, SYS_rseq, SYS_set_robust_list, SYS_openat, SYS_faccessat,
    SYS_faccessat2, SYS_getdents64, SYS_readlinkat, SYS_getcwd, SYS_chdir, SYS_fchdir, SYS_mkdirat,
    SYS_unlinkat, SYS_renameat2, SYS_ftruncate, SYS_fallocate, SYS_fadvise64, SYS_readahead, SYS_fsync,
    SYS_fdatasync, SYS_umask, SYS_pread64, SYS_pwrite64, SYS_preadv, SYS_pwritev, SYS_sendfile, SYS_pipe2,
    SYS_mincore, SYS_msync, SYS_bind, SYS_listen, SYS_accept, SYS_accept4, SYS_connect,
    SYS_sched_getaffinity, SYS_sched_setaffinity, SYS_sched_getparam, SYS_sched_getscheduler, SYS_getcpu,
    SYS_membarrier, SYS_getrusage, SYS_sysinfo, SYS_flock, SYS_fchmod, SYS_fchmodat, SYS_utimensat,
    SYS_getpgid, SYS_getsid, SYS_times, SYS_ioctl, SYS_wait4, SYS_waitid, SYS_statfs, SYS_fstatfs, SYS_open,
    SYS_stat, SYS_lstat, SYS_access, SYS_readlink, SYS_mkdir, SYS_rmdir, SYS_unlink, SYS_rename,
    SYS_renameat, SYS_chmod, SYS_pipe, SYS_getdents,
};
// A number entered here drops out of the sweep over all call numbers, so it needs rows of its own
// in argument_cases or no evaluated verdict covers it.
const std::set<long> argument_checked = {SYS_mmap,  SYS_mprotect, SYS_clone, SYS_clone3, SYS_prctl,
                                         SYS_kill,  SYS_tgkill,   SYS_socket, SYS_ioctl};
// Never in either role, whatever the lists above say: process creation
// outside clone's checked flags, programs, namespaces, tracing, the kernel's
// own configuration.
const std::set<long> never = {
    SYS_fork, SYS_vfork, SYS_execve, SYS_execveat, SYS_unshare, SYS_setns, SYS_ptrace, SYS_process_vm_readv,
    SYS_process_vm_writev, SYS_mount, SYS_umount2, SYS_pivot_root, SYS_chroot, SYS_setuid, SYS_setresuid,
    SYS_setgid, SYS_setresgid, SYS_setgroups, SYS_capset, SYS_bpf, SYS_perf_event_open, SYS_userfaultfd,
    SYS_keyctl, SYS_add_key, SYS_request_key, SYS_io_uring_setup, SYS_init_module, SYS_finit_module,
    SYS_kexec_load, SYS_seccomp, SYS_pkey_mprotect, SYS_memfd_create, SYS_open_by_handle_at,
};

// Expects exact agreement in both directions: a listed call that is refused fails, and so does an
// unlisted call that is allowed. A change to either role's filter therefore needs the same change
// in the lists above.
TEST(SyscallFilter, EveryCallNumberFollowsItsRolesList) {
  for (FilterRole role : {FilterRole::pre_login, FilterRole::post_login}) {
    std::set<long> expected = common_calls;
    if (role == FilterRole::post_login) expected.insert(post_login_only.begin(), post_login_only.end());
    // The range goes beyond the assigned call numbers on purpose: an unassigned number is in no
    // list and must get EPERM like any other unlisted call.
    for (long call = 0; call < 1024; call++) {
      if (argument_checked.count(call)) continue;
      const uint32_t got = verdict(role, call);
      EXPECT_EQ(got, expected.count(call) ? allowed : eperm) << "call " << call << ", role " << static_cast<int>(role);
      // Guards the lists themselves. If SYS_execve were added both to a filter and to
      // common_calls, the comparison above would agree, and only this one would fail.
      if (never.count(call)) {
        EXPECT_EQ(got, eperm) << "call " << call;
      }
    }
    // x32 numbers share the architecture and none is allowed.
    EXPECT_EQ(verdict(role, SYS_read | 0x40000000), eperm);
    // The call number stays 0, which is read on x86-64 and allowed in both roles, so a refusal
    // here can only come from the architecture.
    seccomp_data other{};
    other.arch = AUDIT_ARCH_I386;
    EXPECT_EQ(evaluate(privsep::syscall_filter_program(role), other), eperm);
  }
}

// One row gives a call with its leading arguments and the verdict expected from each role's
// program; the text only labels a failure.
struct ArgumentCase {
  const char* what;
  long call;
  std::vector<uint64_t> args;
  uint32_t before_login;
  uint32_t after_login;
};

// These are the flag words the C library passes to clone for fork and for a new thread. The low
// byte is the signal sent to the parent at exit: SIGCHLD for a process, none for a thread.
const uint64_t fork_flags = CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD;
const uint64_t thread_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
                              CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;

std::vector<ArgumentCase> argument_cases() {
  // seccomp_data does not say who is calling, so a program can recognise "itself" only by a
  // process id put in when it was built. The rows must therefore use the id of the process that
  // builds the program. The neighbouring id merely has to differ: nothing is sent, not even by the
  // row with -1 and SIGKILL.
  const uint64_t self = static_cast<uint64_t>(getpid());
  const uint64_t other = self + 1;
  return {
      {"clone as fork", SYS_clone, {fork_flags}, eperm, allowed},
      {"clone as a thread", SYS_clone, {thread_flags}, eperm, allowed},
      {"clone into a user namespace", SYS_clone, {fork_flags | CLONE_NEWUSER}, eperm, eperm},
      {"clone into a network namespace", SYS_clone, {fork_flags | CLONE_NEWNET}, eperm, eperm},
      {"clone a thread into new namespaces", SYS_clone, {thread_flags | CLONE_NEWUSER | CLONE_NEWNET}, eperm, eperm},
      {"clone as vfork", SYS_clone, {CLONE_VM | CLONE_VFORK | SIGCHLD}, eperm, eperm},
      {"clone with flags in the high word", SYS_clone, {fork_flags | (1ull << 32)}, eperm, eperm},
      {"clone3", SYS_clone3, {0, 88}, enosys, enosys},
      {"mmap readable and writable", SYS_mmap, {0, 4096, PROT_READ | PROT_WRITE}, allowed, allowed},
      {"mmap executable", SYS_mmap, {0, 4096, PROT_READ | PROT_EXEC}, eperm, eperm},
      {"mprotect read-only", SYS_mprotect, {0, 4096, PROT_READ}, allowed, allowed},
      {"mprotect executable", SYS_mprotect, {0, 4096, PROT_READ | PROT_EXEC}, eperm, eperm},
      {"prctl PR_SET_DUMPABLE", SYS_prctl, {PR_SET_DUMPABLE, 0}, allowed, allowed},
      {"prctl PR_SET_PDEATHSIG", SYS_prctl, {PR_SET_PDEATHSIG, 0}, allowed, allowed},
      {"prctl PR_SET_SECCOMP", SYS_prctl, {PR_SET_SECCOMP, 2}, eperm, eperm},
      {"prctl PR_SET_MM", SYS_prctl, {PR_SET_MM, 1}, eperm, eperm},
      {"prctl PR_SET_NAME", SYS_prctl, {PR_SET_NAME, 0}, eperm, eperm},
      {"prctl PR_CAP_AMBIENT", SYS_prctl, {PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE}, eperm, eperm},
      {"kill itself", SYS_kill, {self, SIGTERM}, allowed, allowed},
      {"kill another process", SYS_kill, {other, SIGKILL}, eperm, allowed},
      {"kill every process it may", SYS_kill, {static_cast<uint64_t>(-1), SIGKILL}, eperm, allowed},
      {"tgkill itself", SYS_tgkill, {self, self, SIGABRT}, allowed, allowed},
      {"tgkill another process", SYS_tgkill, {other, other, SIGKILL}, eperm, allowed},
      {"socket AF_INET", SYS_socket, {AF_INET, SOCK_STREAM}, eperm, allowed},
      {"socket AF_INET6", SYS_socket, {AF_INET6, SOCK_STREAM}, eperm, allowed},
      {"socket AF_UNIX", SYS_socket, {AF_UNIX, SOCK_DGRAM}, eperm, allowed},
      {"socket AF_PACKET", SYS_socket, {AF_PACKET, SOCK_RAW}, eperm, eperm},
      {"socket AF_NETLINK", SYS_socket, {AF_NETLINK, SOCK_RAW}, eperm, eperm},
      {"ioctl SIOCOUTQ", SYS_ioctl, {1, SIOCOUTQ}, allowed, allowed},
      {"ioctl TIOCSTI", SYS_ioctl, {0, TIOCSTI}, eperm, allowed},
  };
}

// Each row is put to both programs, so a case that differs by role, such as killing another
// process, checks the refusal before a login and the permission after it.
TEST(SyscallFilter, ArgumentsDecideTheRiskyCalls) {
  for (const ArgumentCase& c : argument_cases()) {
    EXPECT_EQ(verdict(FilterRole::pre_login, c.call, c.args), c.before_login) << c.what << ", before a login";
    EXPECT_EQ(verdict(FilterRole::post_login, c.call, c.args), c.after_login) << c.what << ", after a login";
  }
}

// The same programs loaded for real.

struct Call {
  // The name labels failures, but "a thread" is also compared as text in the pre-login test, so
  // renaming that entry means changing the test too.
  const char* name;
  std::function<long()> make;  // the call's result; -1 with errno on failure
};

// The descriptor is already closed when its number is returned; callers may use only the sign.
// After a failure close is not called, so errno is still the one from socket.
long open_socket(int family, int type) {
  int fd = socket(family, type, 0);
  if (fd >= 0) close(fd);
  return fd;
}

long fork_and_reap() {
  pid_t pid = fork();
  // _exit leaves without running the exit handlers and flushing the buffers inherited from the
  // test process.
  if (pid == 0) _exit(0);
  if (pid < 0) return -1;
  int status = 0;
  return waitpid(pid, &status, 0) == pid ? 0 : -1;
}

// std::thread reports a refused start by throwing, so the error code is moved into errno to fit
// the convention of Call. Joining before the flag is read makes the thread's write to it visible
// here.
long start_and_join_a_thread() {
  bool ran = false;
  try {
    std::thread([&ran] { ran = true; }).join();
  } catch (const std::system_error& failure) {
    errno = failure.code().value();
    return -1;
  }
  return ran ? 0 : -1;
}

long map_executable() {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return -1;
  munmap(page, 4096);
  return 0;
}

// The page is first mapped readable and writable, which both roles allow, so that the refusal
// under test comes from mprotect.
long make_writable_page_executable() {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return -1;
  long result = mprotect(page, 4096, PROT_READ | PROT_EXEC);
  // munmap may overwrite errno, and outcome_under reads it only after this function has returned.
  int saved = errno;
  munmap(page, 4096);
  errno = saved;
  return result;
}

// Each must come back as exactly "EPERM" in both roles. An execve that succeeded would replace the
// child before it reports, leaving an empty outcome, which fails the comparison too.
const std::vector<Call> forbidden_everywhere = {
    {"ptrace", [] { return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }},
    {"mount", [] { return static_cast<long>(mount("none", "/mnt", "tmpfs", 0, nullptr)); }},
    {"socket(AF_PACKET)", [] { return open_socket(AF_PACKET, SOCK_RAW); }},
    {"setuid", [] { return static_cast<long>(setuid(0)); }},
    {"setresgid", [] { return static_cast<long>(setresgid(0, 0, 0)); }},
    {"chroot", [] { return static_cast<long>(chroot("/")); }},
    {"unshare", [] { return static_cast<long>(unshare(CLONE_NEWNS)); }},
    {"clone into a user namespace", [] { return syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0); }},
    {"mmap executable", map_executable},
    {"mprotect executable", make_writable_page_executable},
    {"execve", [] { return static_cast<long>(execl("/bin/true", "true", nullptr)); }},
};

const std::vector<Call> needed_after_login = {
    {"socket(AF_INET)", [] { return open_socket(AF_INET, SOCK_STREAM); }},
    {"socket(AF_INET6)", [] { return open_socket(AF_INET6, SOCK_STREAM); }},
    {"fork and wait", fork_and_reap},
    {"a thread", start_and_join_a_thread},
    {"signal to a child", [] {
       pid_t pid = fork();
       if (pid == 0) pause();
       long result = kill(pid, SIGKILL);
       waitpid(pid, nullptr, 0);
       return result;
     }},
    {"getcwd", [] {
       char buffer[4096];
       return getcwd(buffer, sizeof buffer) != nullptr ? 0L : -1L;
     }},
};

// The queue of a socket that has sent nothing: what a stalled reply asks.
long unsent_bytes(unsigned long request) {
  // socketpair is allowed before a login although socket is not, so this works in both roles. The
  // same descriptor serves the permitted SIOCOUTQ and the refused TIOCSTI, which leaves the
  // request number as the only difference.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
  int queued = 0;
  long result = ioctl(pair[0], request, &queued);
  close(pair[0]);
  close(pair[1]);
  return result;
}

// Signal 0 delivers nothing and only asks for permission. getpid runs in the child that loaded the
// filter, so the id matches the process the filter was made for.
const std::vector<Call> needed_before_login = {
    {"ioctl(SIOCOUTQ)", [] { return unsent_bytes(SIOCOUTQ); }},
    {"signal to itself", [] { return static_cast<long>(kill(getpid(), 0)); }},
    {"not dumpable", [] { return static_cast<long>(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0)); }},
};

// These are refused only in the pre-login role. The parent is the test process under the same
// user, so without a filter the signal 0 sent to it would be permitted.
const std::vector<Call> forbidden_before_login = {
    {"ioctl(TIOCSTI)", [] { return unsent_bytes(TIOCSTI); }},
    {"socket(AF_INET)", [] { return open_socket(AF_INET, SOCK_STREAM); }},
    {"socket(AF_UNIX)", [] { return open_socket(AF_UNIX, SOCK_STREAM); }},
    {"mkdir", [] { return static_cast<long>(mkdir("/tmp/wharfd-filter-test", 0700)); }},
    {"fork", [] {
       pid_t pid = fork();
       // If the fork did succeed, the new process has to end here; otherwise it would return to
       // outcome_under and write a second result into the same pipe.
       if (pid == 0) _exit(0);
       return static_cast<long>(pid);
     }},
    {"a thread", start_and_join_a_thread},
    {"signal to its parent", [] { return static_cast<long>(kill(getppid(), 0)); }},
};

// Runs `call` in a child under `role`'s filter: "ok", "EPERM" or the errno.
std::string outcome_under(FilterRole role, const Call& call) {
  // A loaded filter cannot be taken off again, so it is applied in a forked child and the outcome
  // comes back as text through a pipe. The test process stays unfiltered for the calls that
  // follow.
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    std::string result;
    // Applied after the fork, so a process id built into the program is the child's own. From here
    // on the report depends on write and exit_group, which common_calls holds for both roles.
    if (!privsep::apply_syscall_filter(role)) {
      result = "filter not loaded";
    } else {
      // Clears what loading the filter may have left, so a call that fails without setting errno
      // reports "0" and not an old EPERM.
      errno = 0;
      long value = call.make();
      result = value >= 0 ? "ok" : errno == EPERM ? "EPERM" : std::to_string(errno);
    }
    (void)!write(pipe_ends[1], result.data(), result.size());
    _exit(0);
  }
  // The parent must give up its own write end, or the read loop below would never see the end of
  // the pipe after the child has gone.
  close(pipe_ends[1]);
  std::string result;
  char buffer[64];
  ssize_t n;
  while ((n = read(pipe_ends[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<size_t>(n));
  close(pipe_ends[0]);
  int status = 0;
  // The exit status is not looked at. A child that died before reporting leaves an empty string,
  // which matches no expected outcome.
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

TEST(SyscallFilter, PreLoginProcessMakesNoProcessesSocketsOrFiles) {
  for (const Call& call : forbidden_before_login) {
    // A thread refused at clone comes back as EAGAIN from pthread_create.
    const std::string got = outcome_under(FilterRole::pre_login, call);
    // Only the thread entry may answer EAGAIN; the same errno from any other call still fails.
    EXPECT_TRUE(got == "EPERM" || (std::string(call.name) == "a thread" && got == std::to_string(EAGAIN)))
        << call.name << ": " << got;
  }
  for (const Call& call : needed_before_login) {
    EXPECT_EQ(outcome_under(FilterRole::pre_login, call), "ok") << call.name;
  }
  // Normally there is nothing to remove and the error is ignored. Had the mkdir gone through, the
  // directory left behind would make the next run fail with EEXIST instead of showing the filter's
  // answer.
  rmdir("/tmp/wharfd-filter-test");
}

TEST(SyscallFilter, PostLoginProcessKeepsWhatASessionUses) {
  for (const Call& call : needed_after_login) {
    EXPECT_EQ(outcome_under(FilterRole::post_login, call), "ok") << call.name;
  }
}

}  // namespace
}  // namespace wharfd::testing
