"""Attacks on what a session may spend: memory through urgent data held
during a transfer, time through a client that never reads its replies, and
CPU through many patterns in one command line or an ASCII restart deep into
a sparse file. Each is refused within a measured bound and the session (or
the server, for the reader that never reads) goes on."""
import os
import shutil
import socket
import threading
import time

import pytest

from conftest import FIXTURE, TIMEOUT
from robust_support import SANITIZED, memory_bound, peak_kib
from transfer_support import IAC, DM, IP, login_in, passive, put_file, read_to_end, send_urgent, work_area

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


@pytest.fixture
def area():
    path = work_area("attacks-resources")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def cpu_seconds(pid):
    """CPU time of the process and of its children it has waited for."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return sum(int(f) for f in fields[11:15]) / CLOCK_TICKS


# ---------------------------------------------------------------- memory

def stalled_transfer(control, command):
    """A transfer that moves nothing: a STOR that is sent no data, or a RETR
    whose client reads nothing."""
    sock = passive(control, receive_buffer=4096)
    control.send(command + "\r\n")
    assert control.reply().code == 150
    time.sleep(0.3)
    return sock


@pytest.mark.parametrize("user,command", [("ftp", "STOR incoming/held"), ("carol", "RETR big")])
def test_urgent_text_without_end_is_held_within_the_line_limit(wharfd, area, user, command):
    """A command kept from urgent data and left unfinished makes the server
    read on to find its end; 256 MiB of text that never ends must not
    grow the session. Its rest is dropped like an over-long line's."""
    if user == "carol":
        put_file(os.path.join(area, "big"), b"x" * (40 << 20))
    control = wharfd().connect()
    control.login(user, "guest@" if user == "ftp" else "s3cret")
    if user == "carol":
        assert control.command(f"CWD {area}").code == 250
    pid = control.child.pid
    sock = stalled_transfer(control, command)
    send_urgent(control, "ABCDEFG")   # kept: not ABOR or STAT, and unfinished
    time.sleep(0.2)                   # (two urgent marks at once would be one signal)
    send_urgent(control, "A")         # the kept command goes on ...
    time.sleep(0.2)
    before = peak_kib(pid)
    chunk = b"x" * (1 << 20)
    started = time.time()
    for _ in range(256):              # ... and on, without a line end
        control.sock.sendall(chunk)
    control.send(b"\r\nABOR\r\n")     # its end, then the urgent command it hid
    assert control.reply().raw == b"426 Transfer aborted. Data connection closed.\r\n"
    spent = time.time() - started
    grown = peak_kib(pid) - before
    print(f"256 MiB of urgent text held by {user}: peak RSS {before} KiB -> {peak_kib(pid)} KiB, {spent:.1f} s")
    assert memory_bound(grown, 1024), (before, peak_kib(pid))
    assert control.reply().raw == b"226 Abort successful\r\n"
    # The unfinished command comes back as one over-long line, refused once.
    refused = control.reply()
    assert refused.code == 500 and refused.raw.startswith(b"500 'ABCDEFGAxxx"), refused
    assert control.command("NOOP").raw == b"200 NOOP command successful.\r\n"
    sock.close()


# ---------------------------------------------------------------- time

@pytest.mark.slow
def test_a_client_that_never_reads_its_replies_is_timed_out(wharfd, syslog):
    """The client sends commands whose replies fill both socket buffers and
    never reads one; the server's write makes no progress for the idle
    time-out and the session ends as an idle one."""
    control = wharfd("-t", "3", "-l").connect()
    control.login("carol")
    pid = control.child.pid
    lines = b"HELP\r\n" * 40000       # some 60 MB of replies
    control.sock.settimeout(30)
    sender = threading.Thread(target=lambda: _send_ignoring_errors(control.sock, lines), daemon=True)
    started = time.time()
    sender.start()
    status = control.wait_exit(timeout=30)
    took = time.time() - started
    print(f"a client that never reads: session ended after {took:.1f} s with status {status}")
    assert status == 1
    assert 3 <= took < 3 + 5, took
    syslog.wait_for(r"^User carol timed out after 3 seconds$", mark=syslog.start, pid=pid)


def server_send_queue(control):
    """Bytes in the server's send queue of this control connection
    (/proc/net/tcp: the server's end has the client's address as remote)."""
    local = control.sock.getsockname()
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        fields = line.split()
        if int(fields[2].split(":")[1], 16) == local[1] and int(fields[1].split(":")[1], 16) == control.sock.getpeername()[1]:
            return int(fields[4].split(":")[0], 16)
    return 0


@pytest.mark.slow
def test_a_client_that_reads_slowly_is_not_timed_out(wharfd):
    """Replies come faster than the client reads them, so the server waits
    for room again and again, each time shorter than the idle time-out
    after the client last took some: the session lives on."""
    control = wharfd("-t", "2").connect()
    stop = threading.Event()

    def feed():
        while not stop.is_set():
            _send_ignoring_errors(control.sock, b"HELP\r\n" * 100)
            time.sleep(0.02)

    threading.Thread(target=feed, daemon=True).start()
    fullest = 0
    deadline = time.time() + 6
    while time.time() < deadline and control.child.poll() is None:
        control.sock.recv(8192)
        fullest = max(fullest, server_send_queue(control))
        time.sleep(0.05)
    stop.set()
    assert control.child.poll() is None
    assert fullest > 1 << 20, fullest    # the server did wait for the client
    control.close()


def _send_ignoring_errors(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


# ---------------------------------------------------------------- CPU

WORD = "*/../*/../*/../*"


@pytest.mark.parametrize("command", ["LIST", "NLST -x", "STAT"])
def test_many_patterns_in_one_line_share_one_budget(wharfd, area, command):
    """29 patterns that each exhaust the expansion's work budget, in one
    line of 497 bytes: the budget holds for the line, not for each word.
    The NLST form falls back to a listing of the same words."""
    for i in range(60):               # 60 ** 4 names: far past one word's budget
        os.mkdir(os.path.join(area, f"d{i:02d}"))
    control = login_in(wharfd(), area, "A")
    # The instrumented build takes about 100 s for what takes under 1.5 s of
    # CPU otherwise, and more on a loaded machine.
    control.sock.settimeout(600 if SANITIZED else 120)
    pid = control.child.pid
    line = f"{command} " + " ".join([WORD] * 29)
    before = cpu_seconds(pid)
    started = time.time()
    if command == "STAT":
        reply = control.command(line)
    else:
        sock = passive(control)
        control.send(line + "\r\n")
        reply = control.reply()
        if reply.code == 150:
            read_to_end(sock)
            reply = control.reply()
        sock.close()
    spent = cpu_seconds(pid) - before
    print(f"{command} with 29 exhausting patterns: {spent:.2f} s CPU, {time.time() - started:.2f} s")
    assert reply.code in (211, 226, 550), reply
    assert SANITIZED or spent < 1.5, spent
    assert control.command("NOOP").code == 200


def test_repeated_user_costs_what_a_refused_one_does(wharfd):
    """Each USER of an account that may log in used to fork (and then kill)
    the process that would serve its login: 2,000 USER lines of 12 bytes
    cost about a second of CPU, 15 times those of an unknown name."""
    spent = {}
    for name in ("nosuchuser", "carol"):
        control = wharfd().connect()
        pid = control.child.pid
        before = cpu_seconds(pid)
        control.sock.sendall(f"USER {name}\r\n".encode() * 2000)
        for _ in range(2000):
            assert control.reply().code == 331
        spent[name] = cpu_seconds(pid) - before
        control.close()
    print(f"2,000 USER lines: {spent}")
    assert SANITIZED or spent["carol"] < max(0.3, 4 * spent["nosuchuser"]), spent
    # The logins after them still work.
    control = wharfd().connect()
    for _ in range(5):
        assert control.command("USER carol").code == 331
    assert control.command("PASS s3cret").code == 230


def test_ascii_restart_in_a_sparse_file_skips_its_holes(wharfd, area):
    """REST deep into a 16 GiB file that is all hole but for its last
    lines, in ASCII type, for RETR and for STOR: found at once, and the
    same point as counting every zero."""
    size = 16 << 30
    path = os.path.join(area, "sparse")
    with open(path, "wb") as f:
        f.truncate(size)
        f.seek(size - 8)
        f.write(b"abc\ndef\n")
    os.chown(path, 2004, 2004)
    control = login_in(wharfd(), area, "A")
    pid = control.child.pid
    counted = size - 8 + 5            # the zeros and "abc\n", its line feed as two
    cases = [
        ("RETR", counted, b"def\r\n"),
        ("RETR", counted + 5, b""),   # the very end: nothing left to send
        ("RETR", counted + 6, None),  # past the end
        ("STOR", counted, b"XYZ"),
    ]
    for command, offset, expected in cases:
        before = cpu_seconds(pid)
        sock = passive(control)
        assert control.command(f"REST {offset}").code == 350
        control.send(f"{command} sparse\r\n")
        reply = control.reply()
        if expected is None:
            assert reply.raw == f"554 Action not taken: invalid REST value {offset} for sparse.\r\n".encode()
            sock.close()
        elif command == "RETR":
            assert reply.code == 150, reply
            assert read_to_end(sock) == expected
            assert control.reply().code == 226
        else:
            assert reply.code == 150, reply
            sock.sendall(expected)
            sock.close()
            assert control.reply().code == 226
            with open(path, "rb") as f:
                f.seek(size - 8)
                assert f.read() == b"abc\nXYZ\n"   # written where "def" began
        spent = cpu_seconds(pid) - before
        print(f"ASCII {command} from REST {offset} in a 16 GiB sparse file: {spent:.2f} s CPU")
        assert SANITIZED or spent < 1.0, (command, offset, spent)
