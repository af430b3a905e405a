"""Daemon mode: -D detaches, listens on the FTP port itself, writes the pid
file and forks one session per connection.

Each test runs in a network namespace of its own (port 21 is free there):
the test body runs in a thread that has unshared its network namespace, so
the sockets it opens and the processes it starts live in that namespace.
"""
import ctypes
import os
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

from conftest import TIMEOUT, WHARFD, Control
from test_data_connection import HELLO, HELLO_BYTES

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def in_network_namespace(body, timeout=120):
    """Runs body() in a thread with a fresh network namespace, lo up; the
    threads and processes it starts share that namespace."""
    outcome = {}

    def run():
        try:
            if _libc.unshare(CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
            outcome["value"] = body()
        except BaseException as error:  # handed to the test's own thread
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), "namespace body hung"
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


class Daemon:
    """One `wharfd -D` start; stop() kills the listener and its sessions."""

    def __init__(self, *args, pid_file=None, limit_files=None):
        self.pid_file = pid_file
        argv = [WHARFD, "-D"] + list(args)
        if pid_file:
            argv.append(f"--pidfile={pid_file}")

        def limit():
            if limit_files:
                import resource
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit_files, 1024))

        started = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, preexec_fn=limit)
        self.started_pid = started.pid
        self.started_status = started.wait(TIMEOUT)
        self.listener_pid = None

    def find_listener(self, timeout=TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                text = open(self.pid_file).read()
                if text.endswith("\n"):
                    self.listener_pid = int(text)
                    return self.listener_pid
            except (FileNotFoundError, ValueError):
                pass
            time.sleep(0.05)
        raise AssertionError(f"no pid in {self.pid_file}")

    def stop(self):
        if self.listener_pid:
            try:
                os.killpg(os.getpgid(self.listener_pid), signal.SIGKILL)
            except ProcessLookupError:
                pass


def wait_listening(port=21, timeout=TIMEOUT):
    deadline = time.time() + timeout
    while time.time() < deadline:
        out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True).stdout
        if out.strip():
            return out.strip().splitlines()
        time.sleep(0.05)
    raise AssertionError("nothing listens on port 21")


def connect(host, port=21):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(TIMEOUT)
    sock.connect((host, port))
    control = Control(sock, None)
    control.greeting = control.reply()
    return control


def retrieve_passive(control, host):
    reply = control.command("EPSV")
    assert reply.code == 229, reply
    port = int(reply.text.split("|||")[1].rstrip("|)"))
    sock = socket.create_connection((host, port), timeout=TIMEOUT)
    control.send(f"RETR {HELLO}\r\n")
    assert control.reply().code == 150
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    sock.close()
    assert control.reply().code == 226
    return data


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if int(fields[1]) == pid:
                found.append((int(entry), fields[0]))
    return found


@pytest.fixture
def daemons():
    started = []

    def start(*args, **kwargs):
        daemon = Daemon(*args, **kwargs)
        started.append(daemon)
        return daemon

    yield start
    for daemon in started:
        daemon.stop()


def test_detaches_and_serves_ipv4_and_ipv6_on_one_socket(daemons, tmp_path, syslog):
    pid_file = str(tmp_path / "wharfd.pid")

    def body():
        daemon = daemons("-l", pid_file=pid_file)
        assert daemon.started_status == 0
        listener = daemon.find_listener()
        # The pid file names the listener after both forks: not the started
        # process, and not a session leader that could get a terminal back.
        assert listener != daemon.started_pid
        assert os.getsid(listener) != listener
        assert stat.S_IMODE(os.stat(pid_file).st_mode) == 0o644
        lines = wait_listening()
        assert len(lines) == 1, lines          # one socket for both families
        fields = lines[0].split()
        assert fields[3] in ("[::]:21", "*:21"), lines
        assert fields[2] == "32", lines        # the backlog
        for host in ("127.0.0.1", "::1"):
            control = connect(host)
            assert control.greeting.code == 220, control.greeting
            # A whole session, passive transfer included: its peer check
            # needs the client's address from the listener's accept.
            control.login("ftp", "guest@example.com")
            assert control.command("TYPE I").code == 200
            assert retrieve_passive(control, host) == HELLO_BYTES
            assert control.command("QUIT").code == 221
            control.read_all()
            control.close()
        record = syslog.wait_for(r"connection from", mark=syslog.start)
        assert record.pid not in (listener, daemon.started_pid)

    in_network_namespace(body)


def test_ipv4_only_and_ipv6_only(daemons, tmp_path):
    def body():
        daemon = daemons("-4", pid_file=str(tmp_path / "four.pid"))
        daemon.find_listener()
        assert [line.split()[3] for line in wait_listening()] == ["0.0.0.0:21"]
        assert connect("127.0.0.1").greeting.code == 220
        with pytest.raises(ConnectionRefusedError):
            connect("::1")
        daemon.stop()
        time.sleep(0.2)

        # -6 holds whatever the system's default for IPv4-mapped clients is.
        for default in ("0", "1"):
            with open("/proc/sys/net/ipv6/bindv6only", "w") as setting:
                setting.write(default)
            daemon = daemons("-6", pid_file=str(tmp_path / f"six-{default}.pid"))
            daemon.find_listener()
            assert [line.split()[3] for line in wait_listening()] == ["[::]:21"]
            assert connect("::1").greeting.code == 220
            with pytest.raises(ConnectionRefusedError):
                connect("127.0.0.1")
            daemon.stop()
            time.sleep(0.2)

    in_network_namespace(body)


def test_second_listener_fails_and_restart_binds_beside_old_connections(daemons, tmp_path, syslog):
    def body():
        first = daemons(pid_file=str(tmp_path / "first.pid"))
        first.find_listener()
        wait_listening()
        old_session = connect("127.0.0.1")
        assert old_session.greeting.code == 220

        mark = syslog.mark()
        second = daemons(pid_file=str(tmp_path / "second.pid"))
        assert second.started_status == 0      # it detached before it failed
        syslog.wait_for(r"^control socket: Address already in use$", mark=mark)
        assert not os.path.exists(tmp_path / "second.pid")

        # The listener goes, its session stays; a new listener still binds.
        os.kill(first.listener_pid, signal.SIGKILL)
        time.sleep(0.2)
        assert old_session.command("NOOP").code == 200
        third = daemons(pid_file=str(tmp_path / "third.pid"))
        third.find_listener()
        assert connect("127.0.0.1").greeting.code == 220
        old_session.close()

    in_network_namespace(body)


def test_default_and_unwritable_pid_file(daemons, syslog):
    def body():
        daemon = daemons(pid_file=None)
        daemon.pid_file = "/var/run/wharfd.pid"
        daemon.find_listener()
        assert stat.S_IMODE(os.stat("/var/run/wharfd.pid").st_mode) == 0o644
        daemon.stop()
        os.unlink("/var/run/wharfd.pid")
        time.sleep(0.2)

        daemon = daemons(pid_file="/nonexistent/dir/wharfd.pid")
        record = syslog.wait_for(r"^can't open /nonexistent/dir/wharfd.pid: No such file or directory$",
                                 mark=syslog.start)
        daemon.listener_pid = record.pid
        wait_listening()
        control = connect("::1")
        assert control.greeting.code == 220
        control.close()

    in_network_namespace(body)


def test_ended_sessions_are_reaped(daemons, tmp_path):
    def body():
        daemon = daemons(pid_file=str(tmp_path / "wharfd.pid"))
        listener = daemon.find_listener()
        wait_listening()
        for _ in range(5):
            control = connect("127.0.0.1")
            assert control.command("QUIT").code == 221
            control.read_all()
            control.close()
        deadline = time.time() + TIMEOUT
        while children_of(listener) and time.time() < deadline:
            time.sleep(0.05)
        assert children_of(listener) == []     # no zombies left behind
        assert connect("127.0.0.1").greeting.code == 220

    in_network_namespace(body)


def test_failed_accept_does_not_stop_the_listener(daemons, tmp_path, syslog):
    def body():
        # Descriptors 0-2, the log socket and the listening socket fill a
        # limit of 5: every accept fails with EMFILE until it is raised.
        daemon = daemons(pid_file=str(tmp_path / "wharfd.pid"), limit_files=5)
        wait_listening()
        sock = socket.create_connection(("127.0.0.1", 21), timeout=TIMEOUT)
        record = syslog.wait_for(r"^accept: Too many open files$", mark=syslog.start)
        daemon.listener_pid = record.pid        # no pid file: it could not be opened
        time.sleep(0.5)
        done = subprocess.run(["prlimit", f"--pid={record.pid}", "--nofile=64:1024"], capture_output=True, text=True)
        assert done.returncode == 0, (done.stderr, open(f"/proc/{record.pid}/status").read())
        control = Control(sock, None)
        assert control.reply().code == 220     # the waiting connection is served after all
        assert connect("127.0.0.1").greeting.code == 220

    in_network_namespace(body)


def test_two_hundred_connections_at_once_all_get_their_greeting(daemons, tmp_path):
    def body():
        daemon = daemons(pid_file=str(tmp_path / "wharfd.pid"))
        daemon.find_listener()
        wait_listening()
        # All 200 are open before the first greeting is read. Each connect
        # waits for its own handshake (a burst of simultaneous SYNs would
        # overflow any 32-deep queue into SYN cookies, whose connections the
        # kernel drops when the accept queue is full - no server can help).
        controls = []
        for _ in range(200):
            sock = socket.create_connection(("127.0.0.1", 21), timeout=30)
            controls.append(Control(sock, None))
        greeted = 0
        for control in controls:
            control.sock.settimeout(30)
            if control.reply().code == 220:
                greeted += 1
            control.close()
        assert greeted == 200

    in_network_namespace(body)
