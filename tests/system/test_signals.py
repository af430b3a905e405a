"""How a session ends on signals, idle time and a vanished client: replies,
log lines, exit statuses and the logout record."""
import os
import signal
import socket
import struct
import time

import pytest

from conftest import PASSWORD, serving_process
from test_wtmp import WTMP, records_since
from transfer_support import login_in, passive, put_file, work_area


@pytest.mark.slow
@pytest.mark.parametrize("before,name", [([], "unknown"), (["USER carol"], "carol"),
                                         (["USER nosuch"], "unknown")])
def test_idle_timeout(wharfd, syslog, before, name):
    c = wharfd("-t", "1", "-l").connect()
    for line in before:
        c.command(line)
    start = time.time()
    assert c.read_all() == b"421 Timeout (1 seconds): closing control connection.\r\n"
    assert 0.8 <= time.time() - start < 3
    assert c.wait_exit() == 1
    r = syslog.wait_for(r"timed out", mark=syslog.start, pid=c.child.pid)
    assert (r.message, r.priority) == (f"User {name} timed out after 1 seconds", "info")


@pytest.mark.slow
def test_idle_timeout_of_a_login_writes_the_logout(wharfd):
    mark = os.path.getsize(WTMP)
    c = wharfd("-t", "1").connect()
    c.login("carol")
    assert c.read_all().startswith(b"421 Timeout")
    assert c.wait_exit() == 1
    assert [r["type"] for r in records_since(mark)] == [7, 8]


@pytest.mark.slow
def test_idle_limit_spares_transfers_that_outlast_it(wharfd):
    # A slow client stalls each transfer for three times the idle limit; the
    # limit only governs the waits for a command, and resumes after them.
    area = work_area("idle-transfers")
    size = 30_000_000   # far more than the socket buffers hold
    put_file(os.path.join(area, "big"), b"y" * size)
    c = login_in(wharfd("-t", "1"), area, "I")
    sock = passive(c, receive_buffer=4096)
    c.send("RETR big\r\n")
    assert c.reply().code == 150
    time.sleep(3)
    received = 0
    while chunk := sock.recv(1 << 20):
        received += len(chunk)
    assert received == size
    assert c.reply().raw == b"226 Transfer complete.\r\n"
    sock = passive(c)
    c.send("STOR up\r\n")
    assert c.reply().code == 150
    sock.sendall(b"a" * 1000)
    time.sleep(3)
    sock.sendall(b"b" * 1000)
    sock.close()
    assert c.reply().raw == b"226 Transfer complete.\r\n"
    assert open(os.path.join(area, "up"), "rb").read() == b"a" * 1000 + b"b" * 1000
    assert c.read_all() == b"421 Timeout (1 seconds): closing control connection.\r\n"
    assert c.wait_exit() == 1


@pytest.mark.parametrize("number,text", [(signal.SIGTERM, "Terminated"), (signal.SIGHUP, "Hangup"),
                                         (signal.SIGINT, "Interrupt"), (signal.SIGQUIT, "Quit")])
def test_termination_signals(wharfd, syslog, number, text):
    mark = os.path.getsize(WTMP)
    c = wharfd().connect()
    c.login("alice")   # change-root login: the logout record must still reach the file
    c.child.send_signal(number)
    assert c.read_all() == b""
    assert c.wait_exit() == 255
    r = syslog.wait_for(r"^got signal ", mark=syslog.start, pid=c.child.pid)
    assert (r.message, r.priority) == (f"got signal {text}", "err")
    assert [(r["type"], r["user"]) for r in records_since(mark)] == [(7, "alice"), (8, "")]


def test_termination_before_login(wharfd, syslog):
    mark = os.path.getsize(WTMP)
    c = wharfd().connect()
    c.command("USER carol")
    c.child.send_signal(signal.SIGTERM)
    assert c.read_all() == b""
    assert c.wait_exit() == 255
    syslog.wait_for(r"^got signal Terminated$", mark=syslog.start, pid=c.child.pid)
    assert records_since(mark) == []


def test_lost_connection_ends_with_255(wharfd, syslog):
    c = wharfd("-d").connect()
    c.login("carol")
    # Replies pile up unread until the buffers are full, then the client
    # goes away: the next write fails.
    c.send("HELP\r\n" * 3000)
    time.sleep(0.5)
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.sock.close()
    assert c.wait_exit() == 255
    r = syslog.wait_for(r"^lost connection$", mark=syslog.start, pid=c.child.pid)
    assert r.priority == "debug"


def test_children_are_left_to_the_system(control):
    status = open(f"/proc/{serving_process(control.child.pid)}/status").read()
    ignored = int(status.split("SigIgn:")[1].split()[0], 16)
    assert ignored & (1 << (signal.SIGCHLD - 1))
    assert not ignored & (1 << (signal.SIGTERM - 1))
