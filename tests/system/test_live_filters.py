"""The system-call filters of the live processes of a session, read out of
the kernel (PTRACE_SECCOMP_GET_FILTER) and evaluated here: the pre-login
process, the TLS relay it becomes and the account's process refuse what
their roles never do (process creation before a login, programs, new
namespaces, executable memory, signals to other processes before a login,
prctl options beyond the session's own).
"""
import ctypes
import errno
import os
import signal
import struct
import time

import pytest

from conftest import PASSWORD, TIMEOUT, live_children, serving_process
from test_tls import certificate, client_context  # noqa: F401  (certificate: the module's fixture)

PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT, PTRACE_SECCOMP_GET_FILTER = 0x11, 0x4206, 0x4207, 0x420C
WALL = 0x40000000
AUDIT_ARCH_X86_64 = 0xC000003E
RET_ALLOW, RET_ERRNO = 0x7FFF0000, 0x00050000

# x86_64 call numbers and the constants of the cases below.
SYS = {"mmap": 9, "mprotect": 10, "clone": 56, "fork": 57, "vfork": 58, "execve": 59, "kill": 62,
       "prctl": 157, "tgkill": 234, "unshare": 272, "clone3": 435, "socket": 41, "ptrace": 101}
FORK_FLAGS = 0x01200011                 # CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD
CLONE_NEWUSER, CLONE_NEWNET = 0x10000000, 0x40000000
PROT_READ, PROT_WRITE, PROT_EXEC = 1, 2, 4
PR_SET_DUMPABLE, PR_SET_NAME = 4, 15
AF_INET = 2

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def live_filters(pid):
    """Every filter loaded in PID, newest first, as lists of (code, jt, jf, k)."""
    assert libc.ptrace(PTRACE_SEIZE, pid, None, None) == 0, os.strerror(ctypes.get_errno())
    try:
        assert libc.ptrace(PTRACE_INTERRUPT, pid, None, None) == 0
        os.waitpid(pid, WALL)
        filters = []
        while True:
            count = libc.ptrace(PTRACE_SECCOMP_GET_FILTER, pid, ctypes.c_void_p(len(filters)), None)
            if count < 0:
                assert ctypes.get_errno() == errno.ENOENT, os.strerror(ctypes.get_errno())
                return filters
            buffer = ctypes.create_string_buffer(8 * count)
            assert libc.ptrace(PTRACE_SECCOMP_GET_FILTER, pid, ctypes.c_void_p(len(filters)), buffer) == count
            filters.append([struct.unpack_from("<HBBI", buffer.raw, 8 * i) for i in range(count)])
    finally:
        libc.ptrace(PTRACE_DETACH, pid, None, None)


def evaluate(program, nr, args=()):
    """The verdict of a classic BPF filter for call NR with ARGS."""
    args = list(args) + [0] * (6 - len(args))
    data = struct.pack("<iIQ6Q", nr, AUDIT_ARCH_X86_64, 0, *args)
    accumulator, pc = 0, 0
    while pc < len(program):
        code, jt, jf, k = program[pc]
        if code == 0x20:                                  # ld word at k
            accumulator = struct.unpack_from("<I", data, k)[0]
        elif code in (0x15, 0x35, 0x45):                  # jeq, jge, jset
            taken = {0x15: accumulator == k, 0x35: accumulator >= k, 0x45: accumulator & k != 0}[code]
            pc += jt if taken else jf
        elif code == 0x06:                                # ret k
            return k
        else:
            raise AssertionError(f"instruction {code:#x}")
        pc += 1
    raise AssertionError("the filter ran off its end")


def allowed(filters, call, *args):
    """Whether every loaded filter lets the call through."""
    return all(evaluate(program, SYS[call], args) == RET_ALLOW for program in filters)


def refused(filters, call, *args):
    return all(evaluate(program, SYS[call], args) & 0xFFFF0000 == RET_ERRNO for program in filters[:1])


def common_refusals(filters):
    """What neither role may do."""
    assert refused(filters, "execve")
    assert refused(filters, "unshare", CLONE_NEWUSER)
    assert refused(filters, "clone", FORK_FLAGS | CLONE_NEWUSER | CLONE_NEWNET)
    assert refused(filters, "mmap", 0, 4096, PROT_READ | PROT_EXEC)
    assert refused(filters, "mprotect", 0, 4096, PROT_READ | PROT_WRITE | PROT_EXEC)
    assert allowed(filters, "mmap", 0, 4096, PROT_READ | PROT_WRITE)
    assert refused(filters, "prctl", PR_SET_NAME)
    assert allowed(filters, "prctl", PR_SET_DUMPABLE)
    assert refused(filters, "ptrace")
    assert evaluate(filters[0], SYS["clone3"], (0, 88)) == RET_ERRNO | errno.ENOSYS


def pre_login_refusals(filters, pid):
    common_refusals(filters)
    for call in ("fork", "vfork"):
        assert refused(filters, call), call
    assert refused(filters, "clone", FORK_FLAGS)
    assert refused(filters, "socket", AF_INET, 1)
    assert allowed(filters, "kill", pid, signal.SIGTERM)
    assert refused(filters, "kill", pid + 1, signal.SIGKILL)
    assert allowed(filters, "tgkill", pid, pid, signal.SIGABRT)
    assert refused(filters, "tgkill", pid + 1, pid + 1, signal.SIGKILL)


def test_filters_of_a_plain_session(wharfd):
    control = wharfd().connect()
    monitor = control.child.pid
    [pre_login] = live_children(monitor)
    pre_login_refusals(live_filters(pre_login), pre_login)
    control.login("carol")
    deadline = time.time() + TIMEOUT
    while serving_process(monitor) == pre_login and time.time() < deadline:
        time.sleep(0.02)
    account = serving_process(monitor)
    filters = live_filters(account)
    common_refusals(filters)
    assert allowed(filters, "clone", FORK_FLAGS)               # the lister child
    assert allowed(filters, "socket", AF_INET, 1)              # data connections
    assert allowed(filters, "kill", account + 1, signal.SIGKILL)
    assert control.command("PWD").code == 257                  # the session went on after the inspection
    control.command("QUIT")
    assert control.wait_exit() == 0


def test_filters_of_the_tls_relay(wharfd, certificate):
    control = wharfd(*certificate["args"]).connect()
    monitor = control.child.pid
    assert control.command("AUTH TLS").code == 234
    tls = client_context().wrap_socket(control.sock)
    replies = tls.makefile("rb")
    tls.sendall(f"USER carol\r\nPASS {PASSWORD}\r\n".encode())
    assert replies.readline().startswith(b"331 ")
    assert replies.readline().startswith(b"230 ")
    [relay, account] = live_children(monitor)
    pre_login_refusals(live_filters(relay), relay)
    tls.sendall(b"NOOP\r\n")
    assert replies.readline() == b"200 NOOP command successful.\r\n"
    tls.sendall(b"QUIT\r\n")
    assert replies.readline() == b"221 Goodbye.\r\n"
    assert control.wait_exit() == 0
