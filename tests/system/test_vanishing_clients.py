"""A client that is gone ends its session, whatever the session waits for.

A client closes its control connection while its session waits for
something else: a passive data connection that never comes, an active one
that is never made, a download or an upload whose data connection moves
nothing, a listing nobody reads, the TLS handshake of a data connection.
The session ends within 2 s, with the default idle limit (900 s), so no
timer does the work, and it ends the way the command loop ends at end of
input: the goodbye line (in the debug log, and on the wire for a client that
only half-closed), status 0, the logout record.

A client that shuts down only its sending side is not gone while it takes
what it asked for: its transfer runs to the end and the commands it sent
before are answered; once its transfer stops moving, it is gone too.
Resets on both connections: test_faults.py::test_client_vanishes.
"""
import os
import re
import shutil
import socket
import ssl
import time

import pytest

from conftest import TIMEOUT, Control
from robust_support import session_children
from test_tls import certificate, client_context  # noqa: F401  (certificate is a fixture)
from test_wtmp import WTMP, records_since
from transfer_support import login_in, passive, put_file, read_to_end, sha, wait_until, work_area

BIG = 40 * 1024 * 1024
GOODBYE = b"221 You could at least say goodbye.\r\n"


@pytest.fixture(scope="module")
def area():
    path = work_area("vanishing")
    put_file(os.path.join(path, "big"), os.urandom(BIG))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def logout_written(mark, pid):
    return [(r["type"], r["pid"]) for r in records_since(mark) if r["pid"] == pid] == [(7, pid), (8, pid)]


def full_listener():
    """A listening socket whose queue is full: a connect to it hangs (its
    SYNs are dropped), as to an address that never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    for _ in range(2):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(listener.getsockname())
        fillers.append(s)
    time.sleep(0.2)
    return listener, fillers


def tls_control(server):
    """carol's session over AUTH TLS with PROT P, as a Control."""
    plain = server.connect()
    assert plain.command("AUTH TLS").code == 234
    control = Control(client_context().wrap_socket(plain.sock), plain.child)
    control.login("carol")
    assert control.command("PBSZ 0").code == 200
    assert control.command("PROT P").code == 200
    return control


def session_for(server, phase):
    return tls_control(server) if phase == "tls-handshake" else login_in(server, "/", type_=None)


def leave(control, how):
    if how == "close":
        control.sock.close()
    else:
        control.sock.shutdown(socket.SHUT_WR)


def ending_at_the_prompt(server, syslog, phase, how):
    """How the command loop ends a session of the same kind that its client
    leaves the same way between commands: its exit status and last log line."""
    control = session_for(server, phase)
    leave(control, how)
    status = control.wait_exit()
    time.sleep(0.2)  # its last datagram on the way
    return status, syslog.since(syslog.start, pid=control.child.pid)[-1].message


def start_wait(control, area, phase, held):
    """Brings the session into the wait of `phase`; what the client holds
    open goes into `held`."""
    assert control.command("CWD " + area).code == 250
    assert control.command("TYPE I").code == 200
    if phase == "accept":
        assert control.command("EPSV").code == 229
        control.send("RETR big\r\n")
    elif phase == "connect":
        listener, fillers = full_listener()
        held += [listener] + fillers
        port = listener.getsockname()[1]
        assert control.command(f"PORT 127,0,0,1,{port >> 8},{port & 255}").code == 200
        control.send("RETR big\r\n")
    elif phase in ("retr", "stor", "list", "tls-handshake"):
        sock = passive(control, receive_buffer=4096)
        held.append(sock)
        control.send({"retr": "RETR big\r\n", "stor": "STOR incoming\r\n", "list": "LIST -R /usr\r\n",
                      "tls-handshake": "RETR big\r\n"}[phase])
        assert control.reply().code == 150  # the data connection is there; it moves nothing
        if phase == "list":
            assert wait_until(lambda: session_children(control.child.pid) != [])
    time.sleep(0.3)  # the session is blocked in its wait


@pytest.mark.parametrize("phase, how", [("accept", "close"), ("connect", "close"), ("retr", "close"),
                                        ("stor", "close"), ("list", "close"), ("tls-handshake", "close"),
                                        ("retr", "half-close"), ("accept", "half-close")])
def test_a_client_that_leaves_during_a_wait_ends_its_session(wharfd, certificate, syslog, area, phase, how):
    mark = os.path.getsize(WTMP)
    server = wharfd("-d", *certificate["args"])
    expected_status, expected_line = ending_at_the_prompt(server, syslog, phase, how)
    control = session_for(server, phase)
    held = []
    start_wait(control, area, phase, held)
    lister = session_children(control.child.pid)
    started = time.time()
    leave(control, how)
    status = control.wait_exit(timeout=TIMEOUT)
    assert time.time() - started < 2, "the session outlived its client"
    # A TLS client's end without close_notify ends its relay, and the
    # goodbye finds no reader: 255 and "lost connection", as at the prompt.
    assert (status, expected_line) in ((0, "You could at least say goodbye."), (255, "lost connection"))
    assert status == expected_status
    syslog.wait_for("^" + re.escape(expected_line) + "$", mark=syslog.start, pid=control.child.pid)
    assert logout_written(mark, control.child.pid)
    if how == "half-close":
        assert control.read_all().endswith(GOODBYE)  # heard by a client that still listens
    for child in lister:
        assert wait_until(lambda: not os.path.exists(f"/proc/{child}"), 5), "lister outlived its session"
    for sock in held:
        sock.close()
    if phase == "stor":
        os.unlink(os.path.join(area, "incoming"))


@pytest.mark.parametrize("pipelined, half_close, answers", [
    ("RETR big\r\nNOOP\r\n", False, [b"150", b"226", b"200"]),
    ("RETR big\r\nQUIT\r\n", True, [b"150", b"226", b"221 Goodbye."]),
    ("RETR big\r\n", True, [b"150", b"226", GOODBYE.rstrip()]),
])
def test_a_client_that_only_stopped_sending_gets_what_it_asked_for(wharfd, area, pipelined, half_close, answers):
    control = login_in(wharfd(), area)
    sock = passive(control, receive_buffer=65536)
    control.send(pipelined)
    if half_close:
        control.sock.shutdown(socket.SHUT_WR)
    # A reader that pauses (well within the moment a half-closed client
    # is given) is still there.
    first = sock.recv(65536)
    time.sleep(0.4)
    assert sha(first + read_to_end(sock)) == sha(open(os.path.join(area, "big"), "rb").read())
    for answer in answers:
        assert control.read_line().startswith(answer)
    if not half_close:
        assert control.command("QUIT").code == 221
    assert control.wait_exit() == 0
