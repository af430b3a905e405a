"""The system-test harness: the real wharfd started the way a super-server
starts it, the syslog lines it writes, and the fixture files under /etc.

Everything runs inside the private mount namespace that run.sh sets up.
"""
import os
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from launcher import Launcher  # noqa: E402

WHARFD = os.environ.get("WHARFD_BIN", "")
FIXTURE = os.environ.get("WHARFD_FIXTURE", "")
BUILD = os.environ.get("WHARFD_BUILD", "")
PASSWORD = "s3cret"
TIMEOUT = 10

if not FIXTURE:
    raise pytest.UsageError("run the system tests through tests/system/run.sh")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits for real time-outs or delays")


# ---------------------------------------------------------------- syslog

PRIORITIES = {0: "emerg", 1: "alert", 2: "crit", 3: "err", 4: "warning", 5: "notice", 6: "info", 7: "debug"}


class LogRecord:
    def __init__(self, raw):
        self.raw = raw
        m = re.match(rb"<(\d+)>(.*)", raw, re.S)
        value = int(m.group(1)) if m else 0
        self.facility = value >> 3
        self.priority = PRIORITIES[value & 7]
        rest = m.group(2) if m else raw
        # "Mon DD HH:MM:SS ident[pid]: message"
        m2 = re.match(rb"\w{3} [ \d]\d \d\d:\d\d:\d\d (\S+?)\[(\d+)\]: (.*)", rest, re.S)
        self.ident = m2.group(1).decode() if m2 else ""
        self.pid = int(m2.group(2)) if m2 else 0
        self.message = (m2.group(3) if m2 else rest).decode("latin-1")

    def __repr__(self):
        return f"<{self.priority} {self.pid} {self.message!r}>"


class Syslog:
    """Collects every datagram sent to /dev/log."""

    def __init__(self):
        try:
            os.unlink("/dev/log")
        except FileNotFoundError:
            pass
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        os.chmod("/dev/log", 0o666)
        self.records = []
        self.cond = threading.Condition()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            data = self.sock.recv(65536)
            with self.cond:
                self.records.append(LogRecord(data))
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.records)

    def since(self, mark=0, pid=None):
        with self.cond:
            return [r for r in self.records[mark:] if pid is None or r.pid == pid]

    def wait_for(self, pattern, mark=0, pid=None, timeout=TIMEOUT):
        """The first record after `mark` whose message matches `pattern`."""
        deadline = time.time() + timeout
        regex = re.compile(pattern)
        with self.cond:
            while True:
                for r in self.records[mark:]:
                    if (pid is None or r.pid == pid) and regex.search(r.message):
                        return r
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError(f"no log line matching {pattern!r}; got {self.records[mark:]}")
                self.cond.wait(left)


_syslog = None


@pytest.fixture(scope="session")
def syslog_receiver():
    global _syslog
    if _syslog is None:
        _syslog = Syslog()
    return _syslog


@pytest.fixture
def syslog(syslog_receiver):
    """The log receiver, with `start` marking where this test began."""
    syslog_receiver.start = syslog_receiver.mark()
    return syslog_receiver


# ---------------------------------------------------------------- /etc files

@pytest.fixture
def etc_file():
    """etc_file(name, text): writes /etc/<name> for this test only."""
    saved = {}

    def write(name, text, mode=0o644):
        path = os.path.join("/etc", name)
        if path not in saved:
            saved[path] = open(path, "rb").read() if os.path.exists(path) else None
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        os.chmod(path, mode)
        return path

    yield write
    for path, content in saved.items():
        if content is None:
            os.unlink(path)
        else:
            with open(path, "wb") as f:
                f.write(content)


def status_field(pid, name):
    """The values of one line of /proc/PID/status ("Uid", "VmRSS", ...)."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(name + ":"):
            return line.split()[1:]
    raise AssertionError(f"no {name} line")


def live_children(pid):
    """The children of PID that have not ended, oldest first."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids = [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []
    alive = []
    for child in pids:
        try:
            fields = open(f"/proc/{child}/stat").read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if fields[0] != "Z":
            alive.append((int(fields[19]), child))   # start time
    return [child for _, child in sorted(alive)]


def serving_process(monitor, timeout=TIMEOUT):
    """The process that reads the control connection of the session that
    the super-server started as MONITOR: its newest live child (during a
    login's hand-over the one before it is on its way out)."""
    deadline = time.time() + timeout
    while True:
        children = live_children(monitor)
        if children:
            return children[-1]
        if time.time() > deadline:
            raise AssertionError(f"no serving process under {monitor}")
        time.sleep(0.01)


def refusing_port(host="127.0.0.1"):
    """A socket bound to a free port and never listening: connections to it
    are refused, and while it stays open no other socket can take the port
    (a port merely closed again may be handed to the next ephemeral bind)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.bind((host, 0))
    return sock


# ---------------------------------------------------------------- control connection

class Reply:
    def __init__(self, code, lines, raw):
        self.code = code
        self.lines = lines      # texts without the code prefix and CR LF
        self.raw = raw          # every byte of the reply
        self.text = lines[-1] if lines else ""

    def __repr__(self):
        return f"Reply({self.code}, {self.lines!r})"


class Control:
    """A raw control connection: exact bytes in, parsed replies out."""

    def __init__(self, sock, child):
        self.sock = sock
        self.sock.settimeout(TIMEOUT)
        self.child = child
        self.buffer = b""

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("control connection closed")
        self.buffer += chunk

    def read_line(self):
        """One line up to and including CR LF (or what arrives before EOF)."""
        while b"\r\n" not in self.buffer:
            self._fill()
        line, _, self.buffer = self.buffer.partition(b"\r\n")
        return line + b"\r\n"

    def read_exact(self, count):
        while len(self.buffer) < count:
            self._fill()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def read_all(self):
        """Everything until the server closes the connection."""
        try:
            while True:
                self._fill()
        except (EOFError, ConnectionResetError):
            pass
        data, self.buffer = self.buffer, b""
        return data

    def reply(self):
        """A complete reply: continuation lines "ddd-" (and any unnumbered
        lines) up to the final "ddd " line of the same code."""
        raw = b""
        lines = []
        first = None
        while True:
            line = self.read_line()
            raw += line
            text = line[:-2].decode("latin-1")
            if first is None and re.match(r"\d{3}[ -]", text):
                first = text[:3]
            if first and text.startswith(first + " "):
                lines.append(text[4:])
                return Reply(int(first), lines, raw)
            lines.append(text[4:] if first and text.startswith(first + "-") else text)

    def command(self, line):
        """Sends one command line (CR LF added) and returns its reply."""
        self.send(line + "\r\n")
        return self.reply()

    def login(self, user, password=PASSWORD):
        r = self.command(f"USER {user}")
        assert r.code == 331, r
        r = self.command(f"PASS {password}")
        assert r.code == 230, r
        return r

    def wait_exit(self, timeout=TIMEOUT):
        return self.child.wait(timeout)

    def close(self):
        self.sock.close()


class Server:
    """wharfd behind our launcher on a free port of HOST."""

    def __init__(self, args, host):
        self.host = host
        self.launcher = Launcher(host, 0, [WHARFD] + list(args))
        self.port = self.launcher.port
        self.controls = []
        self.background = None

    def connect(self, greeting=True):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.settimeout(TIMEOUT)
        sock.connect((self.host, self.port))
        child = self.launcher.accept_one(TIMEOUT)
        control = Control(sock, child)
        self.controls.append(control)
        if greeting:
            control.greeting = control.reply()
            assert control.greeting.code == 220, control.greeting
        return control

    def serve_in_background(self):
        """Accepts every connection (for real clients that connect themselves)."""
        self.background = threading.Thread(target=self.launcher.serve_forever, daemon=True)
        self.background.start()
        return self

    @property
    def url(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"ftp://{host}:{self.port}"

    def stop(self):
        self.launcher.close()
        for control in self.controls:
            control.close()
        for child in self.launcher.children:
            if child.poll() is None:
                child.kill()
            child.wait()


@pytest.fixture
def wharfd():
    """wharfd(*args, host="127.0.0.1") -> Server; stopped after the test."""
    servers = []

    def start(*args, host="127.0.0.1"):
        server = Server(args, host)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def control(wharfd):
    """A control connection to a default server, past its greeting."""
    return wharfd().connect()


def run_wharfd(*args, timeout=TIMEOUT):
    """Runs wharfd directly (no connection), for start-up and option checks."""
    return subprocess.run([WHARFD] + list(args), capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)
