"""Out of descriptors (EMFILE): a session answers the command that could
not open what it needed with that command's usual error and goes on; the
daemon's listener waits for descriptors without spinning or flooding the
log, and serves the clients that waited once it has them again.

The shortage is made exact by lowering the soft RLIMIT_NOFILE of the
running process to its lowest free descriptor numbers (prlimit --pid, run
as the process's own account: the suite has no CAP_SYS_RESOURCE). Each
process has a table of its own, so sessions held open never use up the
listener's: only its own limit can."""
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import TIMEOUT, Control, serving_process
from test_daemon import connect, daemons, in_network_namespace  # noqa: F401 (fixture)
from transfer_support import login_in, put_file, work_area

CONTENT = b"the file that is sent\n" * 40


def open_descriptors(pid):
    return {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}


def set_free_descriptors(pid, free):
    """A soft limit that leaves `pid` exactly `free` new descriptors (None: the hard limit)."""
    hard = next(line.split()[4] for line in open(f"/proc/{pid}/limits") if line.startswith("Max open files"))
    if free is None:
        soft = hard
    else:
        taken = open_descriptors(pid)
        soft = [n for n in range(max(taken) + free + 2) if n not in taken][free]
    owner = os.stat(f"/proc/{pid}")
    subprocess.run(["setpriv", f"--reuid={owner.st_uid}", f"--regid={owner.st_gid}", "--clear-groups",
                    "prlimit", f"--pid={pid}", f"--nofile={soft}:{hard}"], check=True)


def cpu_ticks(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])      # utime + stime


def data_listener():
    """Where an active data connection goes: a listening socket and its PORT argument."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen()
    sock.settimeout(TIMEOUT)
    port = sock.getsockname()[1]
    return sock, f"127,0,0,1,{port >> 8},{port & 255}"


# What each command answers when the descriptor it needs is missing: the
# data command ("PORT": set up first; "EPSV": its listener open and a client
# connected to it), how many descriptors are left, the command, the reply.
SHORTAGES = [
    ("passive listener (PASV)", None, 0, "PASV", "425 Can't open passive connection: Too many open files."),
    ("passive listener (EPSV)", None, 0, "EPSV", "425 Can't open passive connection: Too many open files."),
    ("RETR opening the file", "PORT", 0, "RETR file", "550 file: Too many open files."),
    ("RETR connecting (PORT)", "PORT", 1, "RETR file", "425 Can't create data socket (127.0.0.1,0): Too many open files."),
    ("RETR accepting (EPSV)", "EPSV", 1, "RETR file", "425 Can't open data connection."),
    ("STOR creating the file", "EPSV", 0, "STOR new", "553 new: Too many open files."),
    ("STOR connecting (PORT)", "PORT", 1, "STOR new", "425 Can't create data socket (127.0.0.1,0): Too many open files."),
    ("LIST starting its lister", "EPSV", 1, "LIST", "550 /bin/ls -lgA: Too many open files."),
    ("NLST accepting (EPSV)", "EPSV", 1, "NLST", "425 Can't open data connection."),
]


@pytest.mark.parametrize("data, free, command, expected", [row[1:] for row in SHORTAGES],
                         ids=[row[0] for row in SHORTAGES])
def test_a_session_out_of_descriptors_answers_and_goes_on(data, free, command, expected, wharfd):
    area = work_area("descriptor-shortage")
    put_file(os.path.join(area, "file"), CONTENT)
    control = login_in(wharfd(), area)
    serving = serving_process(control.child.pid)
    data_socket = None
    if data == "PORT":
        data_socket, argument = data_listener()
        assert control.command(f"PORT {argument}").code == 200
    elif data == "EPSV":
        reply = control.command("EPSV")
        port = int(re.search(r"\|\|\|(\d+)\|", reply.text).group(1))
        data_socket = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    set_free_descriptors(serving, free)
    reply = control.command(command)
    assert reply.raw == f"{expected}\r\n".encode()
    assert control.command("NOOP").code == 200
    if data_socket:
        data_socket.close()
    # Descriptors free again: the same session transfers.
    set_free_descriptors(serving, None)
    sock, argument = data_listener()
    assert control.command(f"PORT {argument}").code == 200
    assert control.command("RETR file").code == 150
    connection, _ = sock.accept()
    connection.settimeout(TIMEOUT)
    received = b""
    while chunk := connection.recv(65536):
        received += chunk
    assert (received, control.reply().code) == (CONTENT, 226)
    assert control.command("QUIT").code == 221
    assert control.wait_exit() == 0


def test_listener_out_of_descriptors_pauses_and_serves_the_clients_that_waited(daemons, tmp_path, syslog):
    def body():
        daemon = daemons(pid_file=str(tmp_path / "wharfd.pid"))
        listener = daemon.find_listener()
        mark = syslog.mark()
        set_free_descriptors(listener, 0)
        waiting = [socket.create_connection(("127.0.0.1", 21), timeout=TIMEOUT) for _ in range(5)]
        syslog.wait_for(r"^accept: Too many open files$", mark=mark, pid=listener)
        # Connections stay queued all the while: a listener that retried at
        # once would burn the CPU, one that logged each attempt the log.
        before = cpu_ticks(listener)
        time.sleep(2.5)
        assert cpu_ticks(listener) - before <= 5      # clock ticks of 10 ms
        lines = [r.message for r in syslog.since(mark, pid=listener)]
        assert lines == ["accept: Too many open files"]
        set_free_descriptors(listener, None)
        for sock in waiting:
            assert Control(sock, None).reply().code == 220
            sock.close()
        # A second shortage is a second run: one more line.
        mark = syslog.mark()
        set_free_descriptors(listener, 0)
        late = socket.create_connection(("127.0.0.1", 21), timeout=TIMEOUT)
        syslog.wait_for(r"^accept: Too many open files$", mark=mark, pid=listener)
        set_free_descriptors(listener, None)
        assert Control(late, None).reply().code == 220
        assert connect("127.0.0.1").greeting.code == 220
        assert [r.message for r in syslog.since(mark, pid=listener) if r.message.startswith("accept")] == \
            ["accept: Too many open files"]

    in_network_namespace(body)
