"""STAT outside a transfer: the session report in each login state, with
the parameters and the data connection of the moment, over IPv4 and IPv6;
and STAT of a path, whose listing comes over the control connection."""
import os
import re
import shutil
import socket
import struct
import time

import pytest

from conftest import TIMEOUT
from transfer_support import CAROL_UID, login_in, put_file, work_area

VERSION = "     wharfd (Velmora) 2.1"


def report(control):
    reply = control.command("STAT")
    assert reply.code == 211, reply
    assert re.fullmatch(r".+ FTP server status:", reply.lines[0]), reply
    assert reply.lines[-1] == "End of status"
    assert reply.raw.count(b"\n") == reply.raw.count(b"\r\n") == len(reply.lines)
    return reply.lines[1:-1]


def test_report_before_and_during_login(wharfd):
    c = wharfd().connect()
    assert report(c) == [
        VERSION,
        "     Connected to localhost (127.0.0.1)",
        "     Session timeout is 900 seconds",
        "     Waiting for user name",
        "     TYPE: ASCII, FORM: Nonprint; STRUcture: File; transfer MODE: Stream",
        "     No data connection",
    ]
    assert c.command("USER carol").code == 331
    assert report(c)[3] == "     Waiting for password"
    assert c.command("PASS s3cret").code == 230
    assert report(c)[3] == "     Logged in as carol"


def test_hidden_version_and_a_peer_without_name(wharfd, etc_file):
    etc_file("hosts", "")
    c = wharfd("-q", "-t", "600").connect()
    assert report(c)[:2] == ["     Connected to 127.0.0.1", "     Session timeout is 600 seconds"]


def test_anonymous_login_line(wharfd):
    c = wharfd().connect()
    c.login("ftp", "guest@")
    assert report(c)[3] == "     Logged in anonymously"


def test_parameter_line_by_type(wharfd):
    c = wharfd().connect()
    c.login("carol")
    for command, line in [
        ("TYPE I", "     TYPE: Image; STRUcture: File; transfer MODE: Stream"),
        ("TYPE L 8", "     TYPE: Local 8; STRUcture: File; transfer MODE: Stream"),
        ("TYPE A", "     TYPE: ASCII, FORM: Nonprint; STRUcture: File; transfer MODE: Stream"),
    ]:
        assert c.command(command).code == 200
        assert report(c)[4] == line, command


def test_data_connection_line_over_ipv4(wharfd):
    c = wharfd().connect()
    c.login("carol")
    assert report(c)[5] == "     No data connection"
    passive = c.command("PASV")
    numbers = re.search(r"\((\d+(?:,\d+){5})\)", passive.text).group(1)
    assert report(c)[5] == f"     in Passive mode ({numbers})"
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    assert c.command(f"PORT 127,0,0,1,{port >> 8},{port & 255}").code == 200
    # A new destination replaces the passive listener.
    assert report(c)[5] == f"     PORT (127,0,0,1,{port >> 8},{port & 255})"
    listener.close()


def test_data_connection_line_over_ipv6(wharfd):
    c = wharfd(host="::1").connect()
    c.login("carol")
    assert report(c)[1] == "     Connected to localhost (::1)"
    port = int(re.search(r"\|\|\|(\d+)\|", c.command("EPSV").text).group(1))
    assert report(c)[5] == f"     in Passive mode (::1,{port >> 8},{port & 255})"
    listener = socket.socket(socket.AF_INET6)
    listener.bind(("::1", 0))
    port = listener.getsockname()[1]
    assert c.command(f"EPRT |2|::1|{port}|").code == 200
    assert report(c)[5] == f"     PORT (::1,{port >> 8},{port & 255})"
    listener.close()


@pytest.fixture
def area():
    path = work_area("stat")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def file_status(control, path):
    """The raw reply of STAT with a path, checked for its framing."""
    control.send(f"STAT {path}\r\n")
    first = control.read_line()
    assert first == f"211- status of {path}:\r\n".encode()
    raw = b""
    while True:
        line = control.read_line()
        if line == b"211 End of Status\r\n":
            return raw
        assert not line.startswith(b"211 "), line
        raw += line


def test_status_of_a_file_and_of_a_directory(wharfd, area):
    put_file(os.path.join(area, "notes"), b"x" * 1234)
    os.makedirs(os.path.join(area, "many"))
    for i in range(500):
        open(os.path.join(area, "many", f"entry{i:03d}"), "w").close()
    c = login_in(wharfd(), area, None)
    listing = file_status(c, "notes")
    assert re.fullmatch(rb"-rw-r--r--  1 carol  carol  1234 \w{3} [ \d]\d [ \d]\d:\d\d notes\r\n", listing), listing
    listing = file_status(c, "many")
    lines = listing.split(b"\r\n")
    assert lines[0].startswith(b"total ")
    assert [line.split()[-1] for line in lines[1:-1]] == [f"entry{i:03d}".encode() for i in range(500)]
    assert b"\n" not in listing.replace(b"\r\n", b"")


def test_status_passes_lister_errors_and_splits_words(wharfd, area):
    put_file(os.path.join(area, "one"), b"")
    os.makedirs(os.path.join(area, "sub"))
    put_file(os.path.join(area, "sub", "two"), b"")
    c = login_in(wharfd(), area, None)
    assert file_status(c, "missing") == b"missing: No such file or directory\r\n"
    # A message goes out as it happens, ahead of listing lines produced
    # before it but still buffered.
    listing = file_status(c, "one missing").split(b"\r\n")
    assert listing[0] == b"missing: No such file or directory" and listing[1].endswith(b" one"), listing
    os.makedirs(os.path.join(area, "closed"), mode=0)
    listing = file_status(c, "sub closed")
    assert listing.startswith(b"closed: Permission denied\r\nclosed:\r\n\r\nsub:\r\ntotal 0\r\n"), listing
    # Blanks separate lister arguments: an option and two operands here.
    listing = file_status(c, "-d one sub")
    names = [line.split()[-1] for line in listing.split(b"\r\n")[:-1]]
    assert names == [b"one", b"sub"]
    assert c.command("NOOP").code == 200


def test_status_of_a_path_needs_a_login(wharfd):
    c = wharfd().connect()
    assert c.command("STAT /").raw == b"530 Please login with USER and PASS.\r\n"


def test_client_gone_during_a_long_status_ends_the_session(wharfd, syslog, area):
    huge = os.path.join(area, "huge")
    os.makedirs(huge)
    for i in range(30000):      # some 4 MB of listing: more than the buffers hold
        open(os.path.join(huge, f"{i:05d}" + "n" * 100), "w").close()
    c = login_in(wharfd("-d"), area, None)
    c.send("STAT huge\r\n")
    time.sleep(0.5)
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.sock.close()
    assert c.wait_exit() == 1
    syslog.wait_for(r"^control connection: Connection reset by peer\.$", mark=syslog.start, pid=c.child.pid)
