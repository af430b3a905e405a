"""Faults from outside: a client that vanishes in the middle of a transfer,
a listing or the passive wait; a data connection reset under a transfer;
termination signals during a transfer; a session killed beside others; a
directory that turns unreadable under LIST -R; a wtmp file another process
keeps locked; memory that runs out while a command is read. Each ends the
way it must: the session alone, with its logout record, and no child of it
left running.

Covered elsewhere: a disk that fills during STOR (test_stor.py::
test_full_disk), a reset data connection under STOR (test_stor.py::
test_client_resets_the_data_connection), a data connection dropped under
every copy path (test_dropped_data_connection.py), the lock held during a login
(test_wtmp.py::test_locked_file_is_written_after_one_retry).
"""
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import PASSWORD, TIMEOUT, serving_process
from robust_support import (DaemonUnderTest, alive, connect, descriptors, in_network_namespace, listener_descriptors,
                            session_children, wait_until)
from test_daemon import sessions_of
from test_hardening import cache_value
from test_wtmp import WTMP, records_since
from transfer_support import login_in, passive, put_file, read_to_end, reset, sha, stalled_retrieve, work_area

BIG = 40 * 1024 * 1024


@pytest.fixture(scope="module")
def area():
    path = work_area("faults")
    line = b"0123456789abcdefghijklmnopqrstuvwxyz\n"
    put_file(os.path.join(path, "big"), (line * (BIG // len(line) + 1))[:BIG])
    yield path
    shutil.rmtree(path, ignore_errors=True)


def logout_written(mark, pid):
    """The session's login and logout records."""
    return [(r["type"], r["pid"]) for r in records_since(mark) if r["pid"] == pid] == [(7, pid), (8, pid)]


def start_phase(control, phase):
    """Brings carol's session into `phase` and returns (data socket or None,
    the lister's pid or None)."""
    if phase == "retr":
        sock, _ = stalled_retrieve(control, "big")
        return sock, None
    if phase == "stor":
        sock = passive(control)
        control.send("STOR incoming\r\n")
        assert control.reply().code == 150
        sock.sendall(b"x" * 1_000_000)
        time.sleep(0.3)
        return sock, None
    if phase == "list":
        sock = passive(control, receive_buffer=4096)
        control.send("LIST -R /usr\r\n")
        assert control.reply().code == 150
        assert wait_until(lambda: session_children(control.child.pid) != [])
        time.sleep(0.3)
        return sock, session_children(control.child.pid)[0]
    # The passive wait: the server is in accept, the client never comes.
    reply = control.command("EPSV")
    assert reply.code == 229
    control.send("RETR big\r\n")
    time.sleep(0.3)
    return None, None


@pytest.mark.parametrize("phase", ["retr", "stor", "list", "accept"])
def test_client_vanishes(wharfd, area, phase):
    mark = os.path.getsize(WTMP)
    control = login_in(wharfd(), area, "I")
    pid = control.child.pid
    sock, lister = start_phase(control, phase)
    started = time.time()
    reset(control.sock)
    if sock:
        reset(sock)
    # A lost connection ends the session at once, in every wait, with the
    # default idle limit (900 s): the goodbye of the end of input finds no
    # reader (255).
    status = control.wait_exit(timeout=8)
    assert status == 255
    assert time.time() - started < 2
    assert logout_written(mark, control.child.pid)
    if lister:
        assert wait_until(lambda: not alive(lister), 5), "lister outlived its session"
    if phase == "stor":
        kept = open(os.path.join(area, "incoming"), "rb").read()
        assert 0 < len(kept) <= 1_000_000 and kept == b"x" * len(kept)
        os.unlink(os.path.join(area, "incoming"))


@pytest.mark.parametrize("command", ["RETR big", "LIST -R /usr"])
def test_data_connection_reset_under_a_transfer(wharfd, area, command):
    mark = os.path.getsize(WTMP)
    control = login_in(wharfd(), area, "I")
    pid = control.child.pid
    sock = passive(control, receive_buffer=4096)
    control.send(command + "\r\n")
    assert control.reply().code == 150
    sock.recv(4096)
    time.sleep(0.3)
    children = session_children(pid)
    reset(sock)
    # The failed write costs the transfer (426), not the session.
    reply = control.reply()
    assert reply.code == 426 and reply.text.startswith("Data connection: "), reply
    assert control.command("NOOP").code == 200
    assert session_children(pid) == []
    assert control.command("QUIT").code == 221
    assert control.wait_exit() == 0
    assert logout_written(mark, control.child.pid)
    for child in children:
        assert wait_until(lambda: not alive(child), 5), "lister left running"


@pytest.mark.parametrize("phase", ["retr", "stor", "list"])
def test_termination_signal_during_a_transfer(wharfd, area, syslog, phase):
    mark = os.path.getsize(WTMP)
    control = login_in(wharfd(), area, "I")
    pid = control.child.pid
    sock, lister = start_phase(control, phase)
    control.child.send_signal(signal.SIGTERM)
    assert control.wait_exit() == 255
    assert control.read_all() == b""        # no reply
    record = syslog.wait_for(r"^got signal Terminated$", mark=syslog.start, pid=pid)
    assert record.priority == "err"
    assert logout_written(mark, control.child.pid)
    # The data connection closes with the process.
    sock.settimeout(TIMEOUT)
    try:
        while sock.recv(1 << 20):
            pass
    except ConnectionResetError:
        pass
    sock.close()
    if lister:
        assert wait_until(lambda: not alive(lister), 5), "lister outlived its session"
    if phase == "stor":
        os.unlink(os.path.join(area, "incoming"))


def test_killed_session_leaves_the_listener_and_other_sessions_alone(tmp_path, area):
    data = open(os.path.join(area, "big"), "rb").read()

    def body():
        daemon = DaemonUnderTest(tmp_path)
        try:
            held = listener_descriptors(daemon.listener)
            sessions = []
            for _ in range(3):
                control = connect()
                control.login("carol", PASSWORD)
                assert control.command(f"CWD {area}").code == 250
                assert control.command("TYPE I").code == 200
                sessions.append(control)
            assert wait_until(lambda: len(sessions_of(daemon.listener)) == 3)
            pids = sorted(pid for pid, _ in sessions_of(daemon.listener))
            # The victim is in a transfer, one bystander too, one idle.
            victim_data, _ = stalled_retrieve(sessions[0], "big")
            bystander_sock, _ = stalled_retrieve(sessions[1], "big")
            victim = session_of(sessions[0], pids)
            os.kill(victim, signal.SIGKILL)
            assert wait_until(lambda: victim not in [p for p, _ in sessions_of(daemon.listener)]), \
                "killed session not reaped"
            assert sessions[0].read_all() == b""
            victim_data.close()
            # The bystander's transfer completes intact; the idle one answers.
            got = read_to_end(bystander_sock)
            assert sessions[1].reply().code == 226
            assert sha(got) == sha(data)
            assert sessions[2].command("NOOP").code == 200
            # The listener takes new sessions and holds what it held.
            late = connect("::1")
            late.login("carol", PASSWORD)
            assert late.command("QUIT").code == 221
            for control in sessions[1:]:
                assert control.command("QUIT").code == 221
            assert daemon.quiet()
            assert listener_descriptors(daemon.listener) == held
        finally:
            daemon.stop()

    in_network_namespace(body)


def session_of(control, pids):
    """The session (its monitor, among `pids`) serving `control`: the one
    whose serving process holds the control socket with the client's port
    as its peer."""
    port = control.sock.getsockname()[1]
    out = subprocess.run(["ss", "-Htnp", f"sport = :21 and dport = :{port}"], capture_output=True, text=True).stdout
    for pid in pids:
        if f"pid={serving_process(pid)}," in out:
            return pid
    raise AssertionError(f"no session for client port {port}")


def blocked_in_pipe(pid):
    try:
        return "pipe_write" in open(f"/proc/{pid}/wchan").read()
    except FileNotFoundError:
        return False


NAME_TAIL = "n" * 200
ENTRIES = 30000


@pytest.fixture
def tree():
    top = work_area("faults-tree")
    # "a" lists to more than the pipe and the socket buffers hold (some
    # 7 MB), so the lister stalls in its pipe before it reaches "z".
    os.makedirs(os.path.join(top, "a"))
    fd = os.open(os.path.join(top, "a"), os.O_RDONLY)
    for i in range(ENTRIES):
        os.close(os.open(f"{i:05d}-{NAME_TAIL}", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
    os.close(fd)
    os.makedirs(os.path.join(top, "z", "deeper"))
    put_file(os.path.join(top, "z", "inside"), b"1")
    for directory in ("a", "z", "z/deeper"):
        os.chown(os.path.join(top, directory), 2004, 2004)
    yield top
    os.chmod(os.path.join(top, "z"), 0o755)
    shutil.rmtree(top, ignore_errors=True)


def blocked_in_pipe(pid):
    try:
        return "pipe_write" in open(f"/proc/{pid}/wchan").read()
    except FileNotFoundError:
        return False


def list_while_z_turns_unreadable(wharfd, top):
    control = login_in(wharfd(), top, "A")
    sock = passive(control, receive_buffer=4096)
    control.send("LIST -R\r\n")
    assert control.reply().code == 150
    assert wait_until(lambda: session_children(control.child.pid) != [])
    lister = session_children(control.child.pid)[0]
    assert wait_until(lambda: blocked_in_pipe(lister)), "the lister never stalled"
    os.chmod(os.path.join(top, "z"), 0)
    text = read_to_end(sock).decode()
    assert control.reply().raw == b"226 Transfer complete.\r\n"
    assert control.command("NOOP").code == 200
    assert session_children(control.child.pid) == []
    return text


def test_directory_turning_unreadable_during_list_recursion(wharfd, tree):
    text = list_while_z_turns_unreadable(wharfd, tree)
    assert "z: Permission denied\r\n" in text
    assert "./z:\r\n" in text and "inside" not in text and "deeper" not in text
    assert len(re.findall(r"\d{5}-n", text)) == ENTRIES


def test_lister_message_never_splits_a_listing_line(wharfd, tree):
    text = list_while_z_turns_unreadable(wharfd, tree)
    names = [line for line in text.split("\r\n") if NAME_TAIL[:10] in line]
    broken = [line[-230:] for line in names if not re.fullmatch(r"-rw-r--r-- .* \d{5}-" + NAME_TAIL, line)]
    assert broken == []


def test_wtmp_locked_by_another_process_for_the_whole_session(wharfd):
    mark = os.path.getsize(WTMP)
    holder = subprocess.Popen(["flock", "-x", WTMP, "sleep", "30"])
    try:
        assert wait_until(lambda: any(" FLOCK " in line and f" {holder.pid} " in line
                                      for line in open("/proc/locks")))
        control = wharfd().connect()
        control.command("USER carol")
        started = time.time()
        assert control.command(f"PASS {PASSWORD}").code == 230
        login_wait = time.time() - started
        started = time.time()
        assert control.command("QUIT").code == 221
        assert control.wait_exit() == 0
        logout_wait = time.time() - started
    finally:
        holder.kill()
        holder.wait()
    # One second's wait at each record, then it is written without the lock.
    assert 0.9 <= login_wait < 3 and 0.9 <= logout_wait < 3, (login_wait, logout_wait)
    assert logout_written(mark, control.child.pid)


def test_memory_exhausted_while_a_command_is_read(wharfd, tmp_path):
    """The allocation for a command's argument fails (gdb makes malloc give
    back nothing for its size, as an exhausted heap would): the session
    ends with one clean 451 line and the 221."""
    if cache_value("WHARFD_SANITIZE") == "ON":
        pytest.skip("the sanitizer's operator new does not allocate through malloc")
    mark = os.path.getsize(WTMP)
    control = wharfd().connect()
    control.login("carol")
    pid = serving_process(control.child.pid)
    argument = "x" * 437                      # its text needs malloc(438)
    ready = tmp_path / "ready"
    script = tmp_path / "fail-malloc.gdb"
    script.write_text("set pagination off\nset confirm off\n"
                      "break malloc if $rdi == 438\ncommands\nsilent\nreturn (void *) 0\ncontinue\nend\n"
                      f"shell touch {ready}\ncontinue\n")
    debugger = subprocess.Popen(["gdb", "-q", "-nx", "-batch", "-p", str(pid), "-x", str(script)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(ready.exists)
        control.send(f"MKD {argument}\r\n")
        assert control.read_all() == (b"451 Error in server: Ran out of memory.\r\n"
                                      b"221 Closing connection due to server error.\r\n")
        assert control.wait_exit() == 0
    finally:
        try:
            debugger.wait(TIMEOUT)
        finally:
            if debugger.poll() is None:
                debugger.kill()
                debugger.wait()
    assert logout_written(mark, control.child.pid)
