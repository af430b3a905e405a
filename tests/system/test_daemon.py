"""Daemon mode: -D detaches, listens on the FTP port itself, writes the pid
file and starts one session per connection; --foreground does the same
without the fork, for service managers. Listening addresses and port, the
start-up handshake (exit status, messages, readiness), sockets passed by a
service manager, session limits and stopping.

Each test runs in a network namespace of its own (port 21 is free there):
the test body runs in a thread that has unshared its network namespace, so
the sockets it opens and the processes it starts live in that namespace.
"""
import ctypes
import re
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import TIMEOUT, WHARFD, Control, serving_process
from test_data_connection import HELLO, HELLO_BYTES
from transfer_support import reset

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
    """One `wharfd -D` start; stop() kills the listener and its sessions.

    The started process's output is read to its end: a listener that kept
    the caller's standard output or error open would make that read hang."""

    def __init__(self, *args, pid_file=None, standard_descriptors_closed=False):
        self.pid_file = pid_file
        argv = [WHARFD, "-D"] + list(args)
        if pid_file:
            argv.append(f"--pidfile={pid_file}")
        self.argv = argv
        started = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True,
                                   preexec_fn=(lambda: os.closerange(0, 3)) if standard_descriptors_closed else None)
        self.started_pid = started.pid
        self.stdout, self.stderr = started.communicate(timeout=TIMEOUT)
        self.started_status = started.returncode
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
    while True:
        out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True).stdout
        if out.strip():
            return out.strip().splitlines()
        if time.time() >= deadline:
            raise AssertionError(f"nothing listens on port {port}")
        time.sleep(0.05)


def connect(host, port=21):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(TIMEOUT)
    sock.connect((host, port))
    control = Control(sock, None)
    control.greeting = control.reply()
    return control


def retrieve_passive(control, host):
    """The anonymous area's hello file, in image type over EPSV."""
    assert control.command("TYPE I").code == 200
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


def download_as_anonymous(control):
    """On a connected `control`: an anonymous login, the hello file, QUIT."""
    host = control.sock.getpeername()[0]
    control.login("ftp", "guest@example.com")
    assert retrieve_passive(control, host) == HELLO_BYTES
    assert control.command("QUIT").code == 221
    control.close()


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


def socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except FileNotFoundError:
                continue
            if target.startswith("socket:["):
                inodes.add(int(target[8:-1]))
    except (FileNotFoundError, ProcessLookupError):
        pass
    return inodes


def sessions_of(listener):
    """The listener's children: every one is a session's monitor (or was, until reaped)."""
    return children_of(listener)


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

    transfer_log = str(tmp_path / "xferlog")

    def body():
        daemon = daemons("-l", f"--xferlog={transfer_log}", pid_file=pid_file)
        assert (daemon.started_status, daemon.stdout, daemon.stderr) == (0, "", "")
        # The started process exits only once the listener listens and the
        # pid file is written: both are there without waiting for them.
        assert open(pid_file).read().endswith("\n")
        lines = wait_listening(timeout=0)
        listener = daemon.find_listener()
        # The pid file names the listener after both forks: not the started
        # process, and not a session leader that could get a terminal back.
        assert listener != daemon.started_pid
        assert os.getsid(listener) != listener
        assert stat.S_IMODE(os.stat(pid_file).st_mode) == 0o644
        # Nothing of the caller's is held: 0 and 1 are /dev/null, 2 was already.
        assert [os.readlink(f"/proc/{listener}/fd/{fd}") for fd in (0, 1, 2)] == ["/dev/null"] * 3
        # The listener is the started program after both forks, and nothing
        # of the caller's stayed with it: beside the listening socket only the
        # transfer log it opened itself (once) and the log's socket.
        assert open(f"/proc/{listener}/cmdline").read().split("\0")[:-1] == daemon.argv
        # ... under the name it was started with.
        assert open(f"/proc/{listener}/comm").read() == os.path.basename(daemon.argv[0])[:15] + "\n"
        held = sorted(os.readlink(f"/proc/{listener}/fd/{fd}") for fd in os.listdir(f"/proc/{listener}/fd")
                      if int(fd) > 2)
        assert held.count(transfer_log) == 1, held
        assert all(h.startswith("socket:") for h in held if h != transfer_log), held
        assert len(lines) == 1, lines          # one socket for both families
        fields = lines[0].split()
        assert fields[3] in ("[::]:21", "*:21"), lines
        assert fields[2] == "511", lines       # the backlog
        for host in ("127.0.0.1", "::1"):
            control = connect(host)
            assert control.greeting.code == 220, control.greeting
            # A whole session, passive transfer included: its peer check
            # needs the client's address from the listener's accept.
            control.login("ftp", "guest@example.com")
            assert retrieve_passive(control, host) == HELLO_BYTES
            assert control.command("QUIT").code == 221
            control.read_all()
            control.close()
        record = syslog.wait_for(r"connection from", mark=syslog.start)
        assert record.pid not in (listener, daemon.started_pid)

    in_network_namespace(body)


def test_started_with_standard_descriptors_closed(daemons, tmp_path):
    """The first sockets opened must not take the numbers 0-2, which the
    listener then gives /dev/null."""
    pid_file = str(tmp_path / "wharfd.pid")

    def body():
        daemon = daemons(pid_file=pid_file, standard_descriptors_closed=True)
        assert daemon.started_status == 0
        listener = daemon.find_listener()
        assert [os.readlink(f"/proc/{listener}/fd/{fd}") for fd in (0, 1, 2)] == ["/dev/null"] * 3
        wait_listening(timeout=0)
        control = connect("127.0.0.1")
        assert control.greeting.code == 220, control.greeting
        download_as_anonymous(control)

    in_network_namespace(body)


def test_sessions_follow_a_rotated_transfer_log(daemons, tmp_path):
    """Moved aside by logrotate and made anew (its "create"), the log gets
    the lines of every session that starts after that; nothing is signalled."""
    pid_file = str(tmp_path / "wharfd.pid")
    transfer_log = str(tmp_path / "xferlog")

    def download():
        download_as_anonymous(connect("127.0.0.1"))

    def lines(path):
        return open(path).read().splitlines()

    def body():
        daemons(f"--xferlog={transfer_log}", pid_file=pid_file).find_listener()
        wait_listening(timeout=0)
        download()
        os.rename(transfer_log, transfer_log + ".1")
        fd = os.open(transfer_log, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o640)
        os.close(fd)
        download()
        download()
        old, new = lines(transfer_log + ".1"), lines(transfer_log)
        assert (len(old), len(new)) == (1, 2), (old, new)
        assert all(HELLO in line.split()[8] for line in old + new), (old, new)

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


SECOND_IPV4 = "192.0.2.10"
SECOND_IPV6 = "2001:db8::10"


def add_second_addresses():
    subprocess.run(["ip", "addr", "add", f"{SECOND_IPV4}/32", "dev", "lo"], check=True)
    subprocess.run(["ip", "addr", "add", f"{SECOND_IPV6}/128", "dev", "lo", "nodad"], check=True)


def listening_addresses():
    out = subprocess.run(["ss", "-Hltn"], capture_output=True, text=True).stdout
    return sorted(line.split()[3] for line in out.splitlines())


def test_listen_addresses_and_port(daemons, tmp_path, syslog):
    def body():
        add_second_addresses()
        daemon = daemons(f"--listen={SECOND_IPV4}", f"--listen=[{SECOND_IPV6}]:2121",
                         pid_file=str(tmp_path / "listen.pid"))
        assert daemon.started_status == 0, daemon.stderr
        daemon.find_listener()
        assert listening_addresses() == sorted([f"{SECOND_IPV4}:21", f"[{SECOND_IPV6}]:2121"])
        for host, port in ((SECOND_IPV4, 21), (SECOND_IPV6, 2121)):
            control = connect(host, port)
            assert control.greeting.code == 220
            control.login("ftp", "guest@example.com")
            assert retrieve_passive(control, host) == HELLO_BYTES   # data on that address too
            control.close()
        for host, port in (("127.0.0.1", 21), ("::1", 2121), (SECOND_IPV6, 21)):
            with pytest.raises(ConnectionRefusedError):
                connect(host, port)
        for name in (f"{SECOND_IPV4}:21", f"[{SECOND_IPV6}]:2121"):
            syslog.wait_for(rf"^listening on {re.escape(name)}$", mark=syslog.start, pid=daemon.listener_pid)
        daemon.stop()

        # --port alone: the wildcard socket on that port, both families. An
        # IPv6 --listen address takes IPv6 only, so [::] and 0.0.0.0 can
        # share a port.
        for args, expected in ((["--port=2100"], ["*:2100"]),
                               (["--listen=[::]", "--listen=0.0.0.0", "--port=2101"],
                                ["0.0.0.0:2101", "[::]:2101"])):
            daemon = daemons(*args, pid_file=str(tmp_path / "port.pid"))
            assert daemon.started_status == 0, daemon.stderr
            daemon.find_listener()
            assert listening_addresses() in (expected, [e.replace("*", "[::]") for e in expected]), args
            port = int(expected[0].rsplit(":", 1)[1])
            for host in ("127.0.0.1", "::1"):
                assert connect(host, port).greeting.code == 220
            daemon.stop()
            time.sleep(0.2)

    in_network_namespace(body)


# A start that cannot listen or write its pid file: the started process
# exits 1 with the reason on standard error, the same line is logged, and no
# listener stays behind.
FAILED_STARTS = [
    ("port in use", ["--port=2200"], "control socket: Address already in use"),
    ("address not here", ["--listen=192.0.2.99:2201"], "control socket 192.0.2.99:2201: Cannot assign requested address"),
    ("one of two addresses in use", ["--listen=127.0.0.1:2202", "--listen=[::1]:2200"],
     "control socket [::1]:2200: Address already in use"),
    ("pid file in a missing directory", ["--port=2203", "--pidfile=/nonexistent/dir/wharfd.pid"],
     "can't open /nonexistent/dir/wharfd.pid: No such file or directory"),
]


@pytest.mark.parametrize("how", ["-D", "--foreground"])
def test_start_by_another_user_than_root_is_refused(how, syslog):
    """Its sessions could not change their ids or root: every connection
    would be dropped unanswered."""
    # A copy where the account can reach it: the build may lie in a
    # directory only root can enter.
    reachable = tempfile.mkdtemp()
    os.chmod(reachable, 0o755)
    binary = shutil.copy(WHARFD, os.path.join(reachable, "wharfd"))

    def body():
        mark = syslog.mark()
        done = subprocess.run(["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               binary, how, "--port=2204"], capture_output=True, text=True, timeout=TIMEOUT,
                              stdin=subprocess.DEVNULL)
        assert (done.returncode, done.stderr, done.stdout) == (1, "wharfd: must be started as root\n", "")
        assert syslog.wait_for(r"^must be started as root$", mark=mark).priority == "err"
        assert listening_addresses() == []

    try:
        in_network_namespace(body)
    finally:
        shutil.rmtree(reachable)


@pytest.mark.parametrize("how", ["-D", "--foreground"])
def test_failed_start_exits_1_with_the_reason(how, daemons, tmp_path, syslog):
    def body():
        busy = daemons("--port=2200", pid_file=str(tmp_path / "busy.pid"))
        busy.find_listener()
        for name, args, message in FAILED_STARTS:
            mark = syslog.mark()
            done = subprocess.run([WHARFD, how, *args], capture_output=True, text=True, timeout=TIMEOUT,
                                  stdin=subprocess.DEVNULL)
            assert (done.returncode, done.stderr, done.stdout) == (1, f"wharfd: {message}\n", ""), name
            record = syslog.wait_for(rf"^{re.escape(message)}$", mark=mark)
            assert record.priority == "err"
            # Nobody listens on the ports the failed start was to take.
            assert listening_addresses() in (["*:2200"], ["[::]:2200"]), name

    in_network_namespace(body)


def test_restart_binds_beside_the_old_listeners_connections(daemons, tmp_path):
    def body():
        first = daemons(pid_file=str(tmp_path / "first.pid"))
        first.find_listener()
        old_session = connect("127.0.0.1")
        assert old_session.greeting.code == 220
        # The listener goes, its session stays; a new listener still binds
        # (SO_REUSEADDR) while the old connection lives on.
        os.kill(first.listener_pid, signal.SIGKILL)
        time.sleep(0.2)
        assert old_session.command("NOOP").code == 200
        third = daemons(pid_file=str(tmp_path / "third.pid"))
        assert third.started_status == 0, third.stderr
        third.find_listener()
        assert connect("127.0.0.1").greeting.code == 220
        old_session.close()

    in_network_namespace(body)


def test_default_pid_file(daemons):
    def body():
        daemon = daemons(pid_file=None)
        daemon.pid_file = "/var/run/wharfd.pid"
        daemon.find_listener()
        assert stat.S_IMODE(os.stat("/var/run/wharfd.pid").st_mode) == 0o644
        daemon.stop()
        os.unlink("/var/run/wharfd.pid")

    in_network_namespace(body)


def test_sigterm_stops_the_listener_and_its_sessions_go_on(daemons, tmp_path, syslog):
    pid_file = tmp_path / "wharfd.pid"

    def body():
        daemon = daemons(pid_file=str(pid_file))
        listener = daemon.find_listener()
        session = connect("127.0.0.1")
        session.login("ftp", "guest@example.com")
        os.kill(listener, signal.SIGHUP)        # ignored, as it always was
        time.sleep(0.2)
        assert connect("::1").greeting.code == 220
        mark = syslog.mark()
        os.kill(listener, signal.SIGTERM)
        record = syslog.wait_for(r"^got signal Terminated: the listener stops, \d+ sessions go on$", mark=mark)
        assert record.pid == listener
        deadline = time.time() + TIMEOUT
        while os.path.exists(f"/proc/{listener}") and time.time() < deadline:
            time.sleep(0.05)
        assert not os.path.exists(f"/proc/{listener}")
        assert not pid_file.exists()
        with pytest.raises(ConnectionRefusedError):
            connect("127.0.0.1")
        # The session outlives its listener and still transfers.
        assert retrieve_passive(session, "127.0.0.1") == HELLO_BYTES
        assert session.command("QUIT").code == 221

    in_network_namespace(body)


def flood_of_connections(processes=8):
    """Processes that connect and reset at once, as fast as they can, so that
    the listener always finds another connection waiting. Returns their pids."""
    pids = []
    for _ in range(processes):
        pid = os.fork()
        if pid == 0:
            try:
                while True:
                    sock = socket.socket()
                    sock.settimeout(2)
                    try:
                        sock.connect(("127.0.0.1", 21))
                    except OSError:
                        pass
                    reset(sock)
            finally:
                os._exit(0)
        pids.append(pid)
    return pids


def test_a_steady_stream_of_clients_neither_leaves_zombies_nor_deafens_the_listener(daemons, tmp_path, syslog):
    def body():
        daemon = daemons(pid_file=str(tmp_path / "wharfd.pid"))
        listener = daemon.find_listener()
        wait_listening()
        flooders = flood_of_connections()
        try:
            most_zombies = 0
            deadline = time.time() + 2
            while time.time() < deadline:
                zombies = sum(1 for _, state in children_of(listener) if state == "Z")
                most_zombies = max(most_zombies, zombies)
                time.sleep(0.1)
            assert most_zombies < 50       # ended sessions are reaped while the stream lasts
            mark = syslog.mark()
            os.kill(listener, signal.SIGTERM)
            syslog.wait_for(r"^got signal Terminated: the listener stops", mark=mark)
            deadline = time.time() + TIMEOUT
            while os.path.exists(f"/proc/{listener}") and time.time() < deadline:
                time.sleep(0.05)
            assert not os.path.exists(f"/proc/{listener}")
        finally:
            for pid in flooders:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)

    in_network_namespace(body)


def test_session_limits_refuse_with_421_before_any_session_starts(daemons, tmp_path, syslog):
    def body():
        add_second_addresses()
        daemon = daemons("-l", "--max-sessions=3", "--max-per-address=2", pid_file=str(tmp_path / "limits.pid"))
        listener = daemon.find_listener()
        syslog.wait_for(r"^session limits: 3 in all, 2 per client address$", mark=syslog.start, pid=listener)

        def attempt(host, source=None):
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.settimeout(TIMEOUT)
            if source:
                sock.bind((source, 0))
            sock.connect((host, 21))
            return Control(sock, None)

        first, second = attempt("127.0.0.1"), attempt("127.0.0.1")
        for control in (first, second):
            assert control.reply().code == 220
        # Their log lines may still be on the way: the mark must follow both.
        deadline = time.time() + TIMEOUT
        local = r"connection from (localhost \[(::ffff:)?127\.0\.0\.1\]|(::ffff:)?127\.0\.0\.1)$"
        while time.time() < deadline and len([r for r in syslog.since(syslog.start)
                                              if re.match(local, r.message)]) < 2:
            time.sleep(0.02)
        mark = syslog.mark()
        over_address = attempt("127.0.0.1")
        assert over_address.read_all() == b"421 Too many sessions from your address (at most 2); try again later.\r\n"
        syslog.wait_for(r"^refused connection from 127\.0\.0\.1: 2 sessions from this address, the limit is 2$",
                        mark=mark, pid=listener)
        third = attempt(SECOND_IPV4, source=SECOND_IPV4)
        assert third.reply().code == 220
        over_all = attempt("::1")
        assert over_all.read_all() == b"421 Too many sessions (at most 3); try again later.\r\n"
        syslog.wait_for(r"^refused connection from ::1: 3 sessions running, the limit is 3$", mark=mark, pid=listener)
        # No process was started for the refused ones.
        assert len(sessions_of(listener)) == 3
        started = [r for r in syslog.since(mark) if r.message.startswith("connection from")]
        assert [r.message for r in started] in ([f"connection from {SECOND_IPV4}"],
                                                [f"connection from ::ffff:{SECOND_IPV4}"]), started

        # An ended session is reaped and forgotten: its client may come again.
        assert first.command("QUIT").code == 221
        first.read_all()
        deadline = time.time() + TIMEOUT
        while len(sessions_of(listener)) > 2 and time.time() < deadline:
            time.sleep(0.05)
        again = attempt("127.0.0.1")
        assert again.reply().code == 220

    in_network_namespace(body)


def session_of(parent):
    """The one session process under `parent`, once it is there."""
    deadline = time.time() + TIMEOUT
    while not sessions_of(parent):
        assert time.time() < deadline, "no session process"
        time.sleep(0.05)
    [(pid, _)] = sessions_of(parent)
    return pid


@pytest.mark.parametrize("abstract", [False, True], ids=["socket-path-and-pid-file", "abstract-name"])
def test_foreground_tells_the_service_manager_and_stops_on_sigterm(abstract, tmp_path, syslog):
    pid_file = tmp_path / "foreground.pid"

    def body():
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.settimeout(TIMEOUT)
        if abstract:
            name = f"@wharfd-test-notify-{os.getpid()}"
            notify.bind("\0" + name[1:])
            args = []
        else:
            name = str(tmp_path / "notify")
            notify.bind(name)
            args = [f"--pidfile={pid_file}"]
        server = subprocess.Popen([WHARFD, "--foreground", "--port=2121", *args], env=dict(os.environ, NOTIFY_SOCKET=name),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  start_new_session=True)
        try:
            assert notify.recv(256) == b"READY=1"
            # Ready means listening: no fork, the started process is the listener.
            assert listening_addresses() in (["*:2121"], ["[::]:2121"])
            assert server.poll() is None
            if abstract:                        # no pid file unless asked for
                assert not os.path.exists("/var/run/wharfd.pid")
            else:
                assert pid_file.read_text() == f"{server.pid}\n"
            control = connect("127.0.0.1", 2121)
            assert control.greeting.code == 220
            session_of(server.pid)

            server.send_signal(signal.SIGTERM)
            assert server.wait(TIMEOUT) == 0
            assert notify.recv(256) == b"STOPPING=1"
            assert not pid_file.exists()
            assert control.command("NOOP").code == 200
            assert control.command("QUIT").code == 221
        finally:
            if server.poll() is None:
                server.kill()
            server.wait()

    in_network_namespace(body)


@pytest.mark.parametrize("syslog_only", [False, True], ids=["copied", "syslog-only"])
def test_foreground_log_lines_go_to_standard_error_too(syslog_only, syslog):
    """Journald and container runtimes collect a foreground service's
    standard error: every log line of the listener and of its sessions
    (monitor, serving processes) is written there as the log has it, and
    nothing else; --syslog-only keeps them in the log alone."""
    wrong_password = "n0t-the-pa55word"

    def body():
        server = subprocess.Popen([WHARFD, "--foreground", "--port=2121", "-l"] + ["--syslog-only"] * syslog_only,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  start_new_session=True)
        try:
            wait_listening(2121)
            control = connect("127.0.0.1", 2121)
            assert control.command("USER carol").code == 331
            assert control.command(f"PASS {wrong_password}").code == 530
            download_as_anonymous(control)
            syslog.wait_for(r"^ANONYMOUS FTP LOGIN FROM ", mark=syslog.start)
            server.send_signal(signal.SIGTERM)
            # The end of standard error: every process that held it is gone.
            _, stderr = server.communicate(timeout=TIMEOUT)
        finally:
            if server.poll() is None:
                server.kill()
            server.wait()
        return stderr.decode("latin-1")

    def logged():
        return sorted(f"{r.ident}[{r.pid}]: {r.message}" for r in syslog.since(syslog.start))

    stderr = in_network_namespace(body)
    if syslog_only:
        assert stderr == ""
        assert any("connection from " in line for line in logged())
        return
    written = sorted(stderr.splitlines())
    deadline = time.time() + TIMEOUT
    while logged() != written and time.time() < deadline:
        time.sleep(0.05)
    assert written == logged()
    for expected in (r"listening on \[::\]:2121", r"connection from ", r"FTP LOGIN FAILED FROM .*, carol",
                     r"ANONYMOUS FTP LOGIN FROM ", r"got signal Terminated: the listener stops"):
        assert any(re.match(rf"wharfd\[\d+\]: {expected}", line) for line in written), (expected, written)
    assert wrong_password not in stderr


def test_sockets_passed_by_a_service_manager(tmp_path, syslog):
    def run_activated(argv, port):
        activator = subprocess.Popen(["systemd-socket-activate", *argv], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        wait_listening(port)
        return activator

    def stop(activator):
        try:
            os.killpg(activator.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        activator.wait()

    def body():
        # Accept=no: the listening socket is handed over and the daemon uses
        # it instead of binding the ftp port. The activator starts the daemon
        # (in its own place: same pid) at the first connection.
        activator = run_activated(["-l", "127.0.0.1:2121", WHARFD, "--foreground"], 2121)
        try:
            controls = [connect("127.0.0.1", 2121) for _ in range(2)]
            for control in controls:
                assert control.greeting.code == 220
            assert listening_addresses() == ["127.0.0.1:2121"]
            assert len(sessions_of(activator.pid)) == 2
            controls[0].login("ftp", "guest@example.com")
            assert retrieve_passive(controls[0], "127.0.0.1") == HELLO_BYTES
        finally:
            stop(activator)

        # Accept=no with -D: the socket crosses both forks.
        pid_file = str(tmp_path / "activated.pid")
        activator = run_activated(["-l", "127.0.0.1:2123", WHARFD, "-D", f"--pidfile={pid_file}"], 2123)
        try:
            control = connect("127.0.0.1", 2123)
            assert control.greeting.code == 220
            assert listening_addresses() == ["127.0.0.1:2123"]
            control.login("ftp", "guest@example.com")
            assert retrieve_passive(control, "127.0.0.1") == HELLO_BYTES
            assert control.command("QUIT").code == 221
        finally:
            stop(activator)
            try:
                os.killpg(os.getpgid(int(open(pid_file).read())), signal.SIGKILL)
            except (FileNotFoundError, ValueError, ProcessLookupError):
                pass

        # Accept=yes without --inetd: one connected socket on descriptor 3,
        # served as a super-server's descriptors 0 and 1 are.
        activator = run_activated(["-a", "-l", "127.0.0.1:2122", WHARFD, "-l"], 2122)
        try:
            mark = syslog.mark()
            control = connect("127.0.0.1", 2122)
            assert control.greeting.code == 220
            control.login("ftp", "guest@example.com")
            assert retrieve_passive(control, "127.0.0.1") == HELLO_BYTES
            record = syslog.wait_for(r"^connection from (127\.0\.0\.1|localhost \[127\.0\.0\.1\])$", mark=mark)
            serving = serving_process(record.pid)   # record.pid is the session's monitor
            assert os.readlink(f"/proc/{serving}/fd/0") == os.readlink(f"/proc/{serving}/fd/1")
            assert os.readlink(f"/proc/{serving}/fd/0").startswith("socket:")
            assert control.command("QUIT").code == 221
        finally:
            stop(activator)

    in_network_namespace(body)


def test_failed_accept_does_not_stop_the_listener(daemons, tmp_path, syslog):
    def body():
        daemon = daemons(pid_file=str(tmp_path / "wharfd.pid"))
        listener = daemon.find_listener()
        # A limit at the lowest free descriptor: every accept fails with
        # EMFILE until it is raised.
        open_fds = {int(fd) for fd in os.listdir(f"/proc/{listener}/fd")}
        lowest_free = min(set(range(len(open_fds) + 1)) - open_fds)
        subprocess.run(["prlimit", f"--pid={listener}", f"--nofile={lowest_free}:1024"], check=True)
        sock = socket.create_connection(("127.0.0.1", 21), timeout=TIMEOUT)
        record = syslog.wait_for(r"^accept: Too many open files$", mark=syslog.start)
        assert record.pid == listener
        time.sleep(0.5)
        subprocess.run(["prlimit", f"--pid={listener}", "--nofile=64:1024"], check=True)
        control = Control(sock, None)
        assert control.reply().code == 220     # the waiting connection is served after all
        assert connect("127.0.0.1").greeting.code == 220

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
        while sessions_of(listener) and time.time() < deadline:
            time.sleep(0.05)
        assert sessions_of(listener) == []     # no zombies left behind
        assert connect("127.0.0.1").greeting.code == 220

    in_network_namespace(body)


def test_two_hundred_connections_at_once_all_get_their_greeting(daemons, tmp_path):
    def body():
        daemon = daemons(pid_file=str(tmp_path / "wharfd.pid"))
        daemon.find_listener()
        wait_listening()
        # All 200 are open before the first greeting is read. Each connect
        # waits for its own handshake (a burst of simultaneous SYNs would
        # overflow the accept queue into SYN cookies, whose connections the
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
