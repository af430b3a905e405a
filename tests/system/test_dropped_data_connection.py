"""A client that drops the data connection while the server still writes to
it, as clients do to abort a download or once they hold the range they
wanted. Every copy path (sendfile with and without REST, the block-wise
ASCII copy with and without REST, the mapped copies under -d, LIST through
the lister's pipe, NLST) answers with its data-connection failure reply and
the session goes on, in both types and both modes: NOOP, then a complete
RETR on the same control connection, then QUIT with status 0.

A dropped control connection still ends the session: test_signals.py::
test_lost_connection_ends_with_255, test_faults.py::test_client_vanishes.
A reset under an upload: test_stor.py::test_client_resets_the_data_connection.
"""
import os
import random
import re
import shutil
import socket
from collections import namedtuple

import pytest

from robust_support import ActivePort, Client, session_children
# A client that aborts resets its connection at once; the server's next write
# fails with ECONNRESET, or with EPIPE where the call (sendfile) met that
# error in an earlier step of its own.
from transfer_support import login_in, passive, put_file, reset, sha, work_area

# Far more than the socket buffers of both ends hold (4 MiB at most here),
# so the server is still writing when the client goes.
BIG = 40 * 1024 * 1024
UNDER_MAPPING = 8388607          # the largest file a session under -d maps
NAMES = 40000                    # entries of the listed directory, ...
NAME_LENGTH = 240                # ... each name this long: about 10 MB of names
RECEIVE_BUFFER = 4096
AFTER = random.Random(20).randbytes(300 * 1024)


def text(size):
    line = b"0123456789abcdefghijklmnopqrstuvwxyz\n"
    return (line * (size // len(line) + 1))[:size]


@pytest.fixture(scope="module")
def area():
    path = work_area("dropped")
    put_file(os.path.join(path, "big"), text(BIG))
    put_file(os.path.join(path, "mapped"), text(UNDER_MAPPING))
    put_file(os.path.join(path, "after"), AFTER)
    many = os.path.join(path, "many")
    os.mkdir(many)
    for i in range(NAMES):
        open(os.path.join(many, f"{i:06d}".ljust(NAME_LENGTH, "x")), "w").close()
    yield path
    shutil.rmtree(path, ignore_errors=True)


Case = namedtuple("Case", "name type command rest options code")

CASES = [
    Case("sendfile", "I", "RETR big", None, (), 426),
    Case("sendfile-rest", "I", "RETR big", 1000, (), 426),
    Case("ascii", "A", "RETR big", None, (), 426),
    Case("ascii-rest", "A", "RETR big", 1001, (), 426),
    Case("mapped-image", "I", "RETR mapped", None, ("-d",), 426),
    Case("mapped-ascii", "A", "RETR mapped", None, ("-d",), 426),
    Case("list-image", "I", "LIST many", None, (), 426),
    Case("list-ascii", "A", "LIST many", None, (), 426),
    # NLST answers its write failures 550, with the same text.
    Case("nlst-image", "I", "NLST many", None, (), 550),
    Case("nlst-ascii", "A", "NLST many", None, (), 550),
]


def half_close_then_close(sock):
    """A client that says it is done, then closes with data unread: the reset
    meets a connection the client has already half closed, and the server's
    next write fails with EPIPE, the error that also raises SIGPIPE."""
    sock.shutdown(socket.SHUT_WR)
    sock.close()


# How the client goes, and the errors the server's next write may meet.
DROPS = {"reset": (reset, "(Connection reset by peer|Broken pipe)"), "half-close": (half_close_then_close, "Broken pipe")}


def start_transfer(control, mode, rest, command):
    """The data connection of `command` (REST right before it), with a small
    receive window; returns it once the server has answered 150."""
    port = ActivePort(control, RECEIVE_BUFFER) if mode == "active" else None
    sock = None if port else passive(control, RECEIVE_BUFFER)
    if rest is not None:
        assert control.command(f"REST {rest}").code == 350
    control.send(command + "\r\n")
    first = control.reply()
    assert first.code == 150, first
    return port.accept() if port else sock


@pytest.mark.parametrize("drop", DROPS)
@pytest.mark.parametrize("mode", ["passive", "active"])
@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_dropped_data_connection_keeps_the_session(wharfd, area, case, mode, drop):
    control = login_in(wharfd(*case.options), area, case.type)
    sock = start_transfer(control, mode, case.rest, case.command)
    assert sock.recv(65536), "the first block"
    close, error = DROPS[drop]
    close(sock)

    final = control.reply()
    assert re.fullmatch(rf"{case.code} Data connection: {error}\.\r\n".encode(), final.raw), final
    assert control.command("NOOP").raw == b"200 NOOP command successful.\r\n"
    assert session_children(control.child.pid) == [], "the lister ended with its listing"
    data, last = Client(control, active=mode == "active").fetch("RETR after")
    assert sha(data) == sha(AFTER if case.type == "I" else AFTER.replace(b"\n", b"\r\n"))
    assert last.raw == b"226 Transfer complete.\r\n"
    assert control.command("QUIT").code == 221
    assert control.wait_exit() == 0
