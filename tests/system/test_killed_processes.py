"""A process of a session killed (SIGKILL) at any moment: the pre-login
process (after a USER), the account's process, the
TLS relay, the lister child and the monitor, before a login, after it and
in the middle of RETR, STOR and LIST, under a super-server and in the daemon.

Whatever dies, every process of that session is gone soon after, the wtmp
logout record follows the login record, a concurrent session goes on, the
monitor reports 255 for a serving process killed by a signal, and the daemon
serves a new client in the freed slot. A listing cut short by its killed
lister is never answered "226 Transfer complete.".

One gap stays by design: under a super-server nobody is left to write the
logout record of a killed monitor (in the daemon its listener writes it).
"""
import os
import shutil
import signal
import socket
import ssl
import time

import pytest

from conftest import TIMEOUT, status_field
from robust_support import (DaemonUnderTest, alive, connect, in_network_namespace, network_namespace,
                            servers_in_namespace)
from test_daemon import children_of, sessions_of
from test_tls import certificate, client_context  # noqa: F401 (certificate is a fixture)
from test_wtmp import WTMP, records_since
from transfer_support import passive, put_file, read_to_end, stalled_retrieve, wait_until, work_area

CAROL, NOBODY = 2004, 65534
BIG = 40 * 1024 * 1024

CASES = [pytest.param(victim, stage, id=f"{victim}-{stage.replace(' ', '-')}")
         for victim, stage in [
             ("pre-login", "before login"),
             ("login", "after login"), ("login", "RETR"), ("login", "STOR"), ("login", "LIST"),
             ("relay", "after login"), ("relay", "RETR"), ("relay", "STOR"), ("relay", "LIST"),
             ("lister", "LIST"),
             ("monitor", "before login"), ("monitor", "after login"), ("monitor", "RETR"), ("monitor", "STOR"),
             ("monitor", "LIST"),
         ]]


@pytest.fixture(scope="module")
def area():
    path = work_area("killed")
    put_file(os.path.join(path, "big"), b"k" * BIG)
    yield path
    shutil.rmtree(path, ignore_errors=True)


# ---------------------------------------------------------------- the session's processes

def uid_of(pid):
    return int(status_field(pid, "Uid")[0])


def roles(monitor):
    """{role: pid} of the session's live processes: the monitor's children
    named by their account (the pre-login process turns relay after a TLS
    login), and the lister below the account's process; None for a process
    that fits no role."""
    found = {"monitor": monitor}
    try:
        for child, state in children_of(monitor):
            if state == "Z":
                continue
            uid = uid_of(child)
            role = {NOBODY: "nobody", CAROL: "login"}.get(uid, None)
            found[role] = child
            if role == "login":
                for grandchild, grandstate in children_of(child):
                    if grandstate != "Z":
                        found["lister"] = grandchild
    except (FileNotFoundError, ProcessLookupError):
        return {}
    return found


def expected_roles(stage, tls):
    if stage == "before login":
        return {"monitor", "nobody"}
    expected = {"monitor", "login"} | ({"nobody"} if tls else set())
    return expected | ({"lister"} if stage == "LIST" else set())


def settled_roles(monitor, stage, tls):
    """The session's processes once they are what the stage makes them (a
    plain login's pre-login process is on its way out at first)."""
    wanted = expected_roles(stage, tls)
    assert wait_until(lambda: set(roles(monitor)) == wanted), (roles(monitor), wanted)
    found = roles(monitor)
    if "nobody" in found:
        found["pre-login" if stage == "before login" else "relay"] = found["nobody"]
    return found


def all_gone(pids):
    return wait_until(lambda: not any(alive(pid) for pid in pids))


# ---------------------------------------------------------------- driving a session

def secure(control):
    assert control.command("AUTH TLS").code == 234
    control.sock = client_context().wrap_socket(control.sock)
    control.sock.settimeout(TIMEOUT)


def bring_to(control, stage, area, tls):
    """Puts carol's session into `stage`; returns the client's data socket
    of a transfer in flight, or None."""
    if tls:
        secure(control)
    if stage == "before login":
        assert control.command("USER carol").code == 331
        return None
    control.login("carol")
    assert control.command(f"CWD {area}").code == 250
    assert control.command("TYPE I").code == 200
    if stage == "after login":
        return None
    if stage == "RETR":
        return stalled_retrieve(control, "big")[0]
    sock = passive(control, receive_buffer=4096)
    control.send("STOR incoming\r\n" if stage == "STOR" else "LIST -R /usr\r\n")
    assert control.reply().code == 150
    if stage == "STOR":
        sock.sendall(b"x" * 1_000_000)
    return sock


def ended_without_a_word(control):
    """What reached the client after the kill, up to the end of the
    control connection."""
    try:
        return control.read_all()
    except (ssl.SSLError, OSError):
        return b""


def finish_cut_listing(control, data):
    """The lister died mid-listing: the client takes what came, then the
    final reply; the session goes on to QUIT."""
    read_to_end(data)
    final = control.reply()
    assert final.code in (426, 451), final
    assert control.command("NOOP").code == 200
    assert control.command("QUIT").code == 221


def close_quietly(sock):
    if sock is not None:
        try:
            sock.close()
        except OSError:
            pass


def session_records(mark, monitor):
    return [(r["type"], r["line"]) for r in records_since(mark) if r["pid"] == monitor]


def expected_records(victim, stage, monitor, logout_by_listener):
    """A login record once the login completed, and its logout; a killed
    monitor's logout only where a listener is left to write it (for a
    session killed before its login too: a logout record names the line
    ended, which `last` pairs with nothing)."""
    line = f"ftp{monitor}"
    logged_in = stage != "before login"
    if victim == "monitor":
        return ([(7, line)] if logged_in else []) + ([(8, line)] if logout_by_listener else [])
    return [(7, line), (8, line)] if logged_in else []


def kill_and_follow(control, monitor, victim, stage, area, tls):
    """Brings the session into `stage`, kills `victim`, and checks that the
    session ends (or, for the lister, goes on) leaving no process behind."""
    data = bring_to(control, stage, area, tls)
    try:
        processes = settled_roles(monitor, stage, tls)
        os.kill(processes[victim], signal.SIGKILL)
        if victim == "lister":
            finish_cut_listing(control, data)
        else:
            assert ended_without_a_word(control) == b""
        # The client's data connection stays open: nothing may wait for it.
        assert all_gone(processes.values()), {role: pid for role, pid in processes.items() if alive(pid)}
    finally:
        close_quietly(data)
        if stage == "STOR" and os.path.exists(os.path.join(area, "incoming")):
            os.unlink(os.path.join(area, "incoming"))


def server_args(victim, certificate):  # noqa: F811
    return certificate["args"] if victim == "relay" else []


# ---------------------------------------------------------------- the tests

@pytest.mark.parametrize("victim,stage", CASES)
def test_killed_under_a_super_server(wharfd, area, certificate, victim, stage):  # noqa: F811
    mark = os.path.getsize(WTMP)
    server = wharfd(*server_args(victim, certificate))
    bystander = server.connect()
    bystander.login("carol")
    control = server.connect()
    monitor = control.child.pid
    kill_and_follow(control, monitor, victim, stage, area, victim == "relay")
    status = control.wait_exit()
    assert status == {"monitor": -signal.SIGKILL, "lister": 0}.get(victim, 255), status
    assert session_records(mark, monitor) == expected_records(victim, stage, monitor, False)
    assert bystander.command("NOOP").code == 200
    assert bystander.command("QUIT").code == 221
    assert bystander.wait_exit() == 0


@pytest.mark.parametrize("victim,stage", CASES)
def test_killed_in_the_daemon(tmp_path, area, certificate, victim, stage):  # noqa: F811
    mark = os.path.getsize(WTMP)

    def body():
        # Two sessions at most: the bystander's and the victim's, whose
        # slot the next client must get.
        daemon = DaemonUnderTest(tmp_path, "--max-sessions=2", *server_args(victim, certificate))
        try:
            listener = daemon.listener
            bystander = connect()
            bystander.login("carol")
            assert wait_until(lambda: len(sessions_of(listener)) == 1)
            [(bystanding, _)] = sessions_of(listener)
            control = connect()
            assert wait_until(lambda: len(sessions_of(listener)) == 2)
            [monitor] = [pid for pid, _ in sessions_of(listener) if pid != bystanding]
            kill_and_follow(control, monitor, victim, stage, area, victim == "relay")
            if victim == "lister":
                assert wait_until(lambda: not os.path.exists(f"/proc/{monitor}"))
            # Reaped, so its slot is free.
            assert wait_until(lambda: monitor not in [pid for pid, _ in sessions_of(listener)])
            assert session_records(mark, monitor) == expected_records(victim, stage, monitor, True)
            late = connect()
            assert late.command("QUIT").code == 221
            assert bystander.command("NOOP").code == 200
            assert bystander.command("QUIT").code == 221
            assert daemon.quiet()
            # Nothing of any session lives on outside the listener's tree
            # either: the daemon is its listener alone.
            assert wait_until(lambda: servers_in_namespace(network_namespace()) == [listener])
        finally:
            daemon.stop()

    in_network_namespace(body)
