"""Helpers of the load, fault and attack tests: what a process holds (its
descriptors, resident memory, children), the daemon in a network namespace
of its own, a small FTP client for threads, and timing by medians.
"""
import os
import random
import socket
import statistics
import threading
import time

from conftest import TIMEOUT, WHARFD, Control, live_children, serving_process, status_field
from test_hardening import cache_value
from test_daemon import Daemon, children_of, sessions_of, wait_listening  # noqa: F401
from test_daemon import in_network_namespace as daemon_namespace
from transfer_support import passive, read_to_end, sha, wait_until  # noqa: F401


# A sanitizer build holds freed memory back (quarantine) and runs many
# times slower: resident sizes and time limits say nothing about the server
# there, so those checks apply to the plain build only.
SANITIZED = cache_value("WHARFD_SANITIZE") == "ON"


def memory_bound(grown_kib, limit_kib):
    return SANITIZED or grown_kib <= limit_kib


# ---------------------------------------------------------------- process state

def descriptors(pid):
    """{fd number: what it points at} of a process."""
    held = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            held[int(name)] = os.readlink(f"/proc/{pid}/fd/{name}")
        except FileNotFoundError:
            pass
    return held


def listener_descriptors(listener):
    """descriptors() of a listener."""
    return descriptors(listener)


def resident_kib(pid):
    return int(status_field(pid, "VmRSS")[0])


def peak_kib(pid):
    """The process's peak resident memory."""
    return int(status_field(pid, "VmHWM")[0])


def alive(pid):
    """True while the process exists and is no zombie."""
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return fields[0] != "Z"


def descendants(pid):
    """Every process below `pid`, children first."""
    found = []
    for child, _ in children_of(pid):
        found.append(child)
        found.extend(descendants(child))
    return found


def network_namespace(pid="thread-self"):
    return os.stat(f"/proc/{pid}/ns/net").st_ino


def servers_in_namespace(namespace):
    """Pids of this build's wharfd processes in the given network namespace:
    sessions and listers that outlived their parents show up here too."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == WHARFD and network_namespace(entry) == namespace \
                    and alive(int(entry)):
                found.append(int(entry))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return sorted(found)


def session_children(pid):
    """The children (listers) of the process serving the session that was
    started as PID."""
    return live_children(serving_process(pid))


# ---------------------------------------------------------------- daemon

def in_network_namespace(body, timeout=180):
    """The daemon tests' namespace runner, with room for the longer campaigns."""
    return daemon_namespace(body, timeout)


class DaemonUnderTest:
    """`wharfd -D` in the calling thread's network namespace, with its
    listener's pid; stop() kills the listener and every session."""

    def __init__(self, tmp_path, *args):
        self.daemon = Daemon(*args, pid_file=str(tmp_path / "wharfd.pid"))
        self.listener = self.daemon.find_listener()
        wait_listening()

    def stop(self):
        self.daemon.stop()

    def quiet(self, timeout=TIMEOUT):
        """Waits until the listener has no sessions left."""
        return wait_until(lambda: sessions_of(self.listener) == [], timeout)


def connect(host="127.0.0.1", port=21, timeout=TIMEOUT):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.connect((host, port))
    control = Control(sock, None)
    control.sock.settimeout(timeout)
    control.greeting = control.reply()
    assert control.greeting.code == 220, control.greeting
    return control


# ---------------------------------------------------------------- data connections



class ActivePort:
    """A listener of the client's for an active transfer (EPRT);
    `receive_buffer` (set before the listen, so the window is agreed with it)
    stalls the server sooner."""

    def __init__(self, control, receive_buffer=None):
        host = control.sock.getsockname()[0]
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.settimeout(TIMEOUT)
        if receive_buffer:
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.listener.bind((host, 0))
        self.listener.listen(1)
        port = self.listener.getsockname()[1]
        proto = 2 if family == socket.AF_INET6 else 1
        reply = control.command(f"EPRT |{proto}|{host}|{port}|")
        assert reply.code == 200, reply

    def accept(self):
        sock, _ = self.listener.accept()
        sock.settimeout(TIMEOUT)
        self.listener.close()
        return sock


class Client:
    """One FTP session for a thread: transfers in passive or active mode,
    each returning what the server sent and its final reply."""

    def __init__(self, control, active=False):
        self.control = control
        self.active = active

    def _open(self, line):
        if self.active:
            port = ActivePort(self.control)
            self.control.send(line + "\r\n")
            first = self.control.reply()
            sock = port.accept() if first.code == 150 else None
        else:
            sock = passive(self.control)
            self.control.send(line + "\r\n")
            first = self.control.reply()
        assert first.code == 150, (line, first)
        return sock

    def fetch(self, line):
        sock = self._open(line)
        data = read_to_end(sock)
        return data, self.control.reply()

    def put(self, line, data):
        sock = self._open(line)
        sock.sendall(data)
        sock.close()
        return self.control.reply()


# ---------------------------------------------------------------- timing

def medians(samples_by_name, rounds, measure):
    """Runs measure(name) `rounds` times for each name, interleaved so that a
    change of the machine's load falls on every name alike; returns the
    median per name."""
    times = {name: [] for name in samples_by_name}
    for _ in range(rounds):
        order = list(samples_by_name)
        random.shuffle(order)
        for name in order:
            times[name].append(measure(name))
    return {name: statistics.median(values) for name, values in times.items()}, times


def elapsed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def run_threads(count, body, timeout):
    """body(i) in `count` threads; returns the exceptions they raised."""
    failures = []
    lock = threading.Lock()

    def run(i):
        try:
            body(i)
        except BaseException as error:  # reported by the caller
            with lock:
                failures.append((i, repr(error)))

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    deadline = time.time() + timeout
    for thread in threads:
        thread.join(max(0.0, deadline - time.time()))
    hung = sum(thread.is_alive() for thread in threads)
    if hung:
        failures.append((None, f"{hung} sessions still running after {timeout} s"))
    return failures
