"""The sessions of daemon mode: the listener starts each one as a
super-server does, with a fresh exec of the server. No two sessions share
an address-space layout (a leak of addresses in one tells nothing of the
others), nothing of the listener's crosses into a session beyond what is
handed over, and a client cannot tell a daemon's session from one that a
super-server started: the same greeting, the same records, /etc read when
the client comes.
"""
import os
import socket

import pytest

from conftest import PASSWORD, TIMEOUT, Control, serving_process
from robust_support import alive, wait_until
from test_daemon import (connect, daemons, in_network_namespace, sessions_of, socket_inodes,  # noqa: F401
                         wait_listening)
from test_wtmp import records_since, wtmp_mark  # noqa: F401


def started(daemons, tmp_path, *args):
    daemon = daemons("-l", *args, pid_file=str(tmp_path / "wharfd.pid"))
    listener = daemon.find_listener()
    wait_listening()
    return daemon, listener


def monitors_of(listener, count):
    assert wait_until(lambda: len(sessions_of(listener)) == count), sessions_of(listener)
    return [pid for pid, _ in sessions_of(listener)]


def layout(pid):
    """(the executable's first mapping, the [stack] line) of a process's /proc/PID/maps."""
    program = os.readlink(f"/proc/{pid}/exe")
    lines = open(f"/proc/{pid}/maps").read().splitlines()
    first = next(line.split()[0] for line in lines if line.split()[-1] == program)
    stack = next(line.split()[0] for line in lines if line.endswith("[stack]"))
    return first, stack


def held(pid):
    """What a process's descriptors lead to, socket numbers left out."""
    targets = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
    return sorted("socket" if target.startswith("socket:") else target for target in targets)


@pytest.mark.skipif(open("/proc/sys/kernel/randomize_va_space").read().strip() == "0",
                    reason="the kernel places every process alike")
def test_every_session_has_an_address_space_of_its_own(daemons, tmp_path):
    def body():
        _, listener = started(daemons, tmp_path)
        controls = [connect("127.0.0.1") for _ in range(2)]
        monitors = monitors_of(listener, 2)
        controls[0].login("ftp", "guest@example.com")      # one account's process, one pre-login process
        serving = [serving_process(monitor) for monitor in monitors]
        for part, name in enumerate(("executable", "stack")):
            for pair in (monitors, serving):
                placed = [layout(pid)[part] for pid in [listener] + pair]
                assert len(set(placed)) == 3, (name, pair, placed)
        for control in controls:
            assert control.command("QUIT").code == 221

    in_network_namespace(body)


def test_a_session_holds_what_one_of_a_super_server_holds(wharfd, daemons, tmp_path):
    transfer_log = str(tmp_path / "xferlog")
    reference = wharfd("-l", f"--xferlog={transfer_log}").connect()
    expected = held(reference.child.pid), held(serving_process(reference.child.pid))

    def body():
        daemon, listener = started(daemons, tmp_path, f"--xferlog={transfer_log}")
        control = connect("127.0.0.1")
        [monitor] = monitors_of(listener, 1)
        pre_login = serving_process(monitor)
        assert (held(monitor), held(pre_login)) == expected
        # None of the listener's sockets, and the listener's name and command line.
        assert not socket_inodes(listener) & (socket_inodes(monitor) | socket_inodes(pre_login))
        for pid in (monitor, pre_login):
            assert open(f"/proc/{pid}/comm").read() == open(f"/proc/{listener}/comm").read()
            assert open(f"/proc/{pid}/cmdline").read().split("\0")[:-1] == daemon.argv
        assert control.command("QUIT").code == 221

    in_network_namespace(body)


def test_a_session_greets_and_records_as_one_started_by_a_super_server(
        wharfd, daemons, etc_file, tmp_path, syslog, wtmp_mark):
    # Several lines of the greeting together are more than one message
    # between the processes can hold.
    etc_file("ftpwelcome", "Welcome\n\n" + ("w" * 1500 + "\n") * 6)
    expected_greeting = wharfd().connect().greeting.raw

    def body():
        _, listener = started(daemons, tmp_path)
        control = connect("127.0.0.1")
        assert control.greeting.raw == expected_greeting
        [monitor] = monitors_of(listener, 1)
        assert control.command("USER carol").code == 331
        assert control.command(f"PASS {PASSWORD}").code == 230
        assert control.command("QUIT").code == 221
        control.read_all()
        assert wait_until(lambda: not alive(monitor))
        # Login and logout under the pid of the listener's child.
        login = records_since(wtmp_mark)
        assert [(r["type"], r["pid"], r["line"], r["user"]) for r in login] == [
            (7, monitor, f"ftp{monitor}", "carol"), (8, monitor, f"ftp{monitor}", "")]
        assert login[0]["host"] in ("localhost", "::ffff:127.0.0.1")

        # A file that appeared after the listener started is read when the client comes.
        etc_file("nologin", "down for maintenance\n" + ("n" * 2000 + "\n") * 3)
        expected_refusal = wharfd().connect(greeting=False).read_all()
        assert expected_refusal.endswith(b"530 System not available.\r\n")
        sock = socket.create_connection(("127.0.0.1", 21), timeout=TIMEOUT)
        assert Control(sock, None).read_all() == expected_refusal
        assert records_since(wtmp_mark)[2:] == []

    in_network_namespace(body)
