"""Listings cannot reach past a changed root, whatever the argument: parent
directories, absolute paths, symbolic links, "~user" patterns, lister
options. And patterns built to exhaust the server's time or memory are
answered at once."""
import os
import re
import time

import pytest

from conftest import FIXTURE, PASSWORD
from transfer_support import login_in, passive, read_to_end
from test_hardening import cache_value

SANITIZED = cache_value("WHARFD_SANITIZE") == "ON"

HOME = os.path.join(FIXTURE, "home")
ANON = os.path.join(FIXTURE, "srv", "ftp")
OUTSIDE = "outside-secret"   # a name that exists only outside both confined areas


@pytest.fixture
def confined():
    """Links out of both confined areas, and a marker file outside them."""
    made = []
    for directory in (FIXTURE, HOME + "/carol", "/etc"):
        marker = os.path.join(directory, OUTSIDE)
        open(marker, "w").close()
        made.append(marker)
    for area in (ANON + "/pub", HOME + "/alice"):
        for name, target in (("abs", FIXTURE), ("up", "../../../../../../.."), ("etc", "/etc")):
            path = os.path.join(area, name)
            os.symlink(target, path)
            made.append(path)
    yield
    for path in made:
        os.unlink(path)


def transfer(control, line):
    """The data of a LIST/NLST, or the final reply text when none was sent."""
    sock = passive(control)
    control.send(line + "\r\n")
    first = control.reply()
    if first.code != 150:
        sock.close()
        return first.raw
    data = read_to_end(sock)
    control.reply()
    return data


def status_lines(control, path):
    control.send(f"STAT {path}\r\n")
    raw = b""
    while True:
        line = control.read_line()
        raw += line
        if line.startswith(b"211 ") or line.startswith(b"5"):
            return raw


ARGUMENTS = ["..", "../../..", "/", "/..", FIXTURE, "abs", "abs/", "up/", "pub/abs/", "pub/up/", "etc/",
             "~root", "~root/", "~carol", "~", "~/..", "-R ..", "-a /..", "../*", "/*/*", "{/,..}",
             "-d " + FIXTURE + "/*"]


@pytest.mark.parametrize("user,password", [("ftp", "guest@"), ("alice", PASSWORD)])
def test_listings_stay_inside_the_changed_root(wharfd, confined, user, password):
    c = wharfd().connect()
    c.login(user, password)
    seen = b""
    for argument in ARGUMENTS:
        for line in (f"LIST {argument}", f"NLST {argument}"):
            seen += transfer(c, line)
        seen += status_lines(c, argument)
    assert OUTSIDE.encode() not in seen
    # The arguments come back in the lister's messages; names of the real
    # root and of /etc must not come back as listed entries.
    for name in (b"usr", b"proc", b"boot", b"passwd", b"shadow"):
        assert not re.search(rb"(^|[ /])" + name + rb"\r\n", seen, re.M), name
    # What the confined root does hold is listed.
    assert (b" welcome.txt\r\n" if user == "ftp" else b" etc -> /etc\r\n") in seen
    assert c.command("PWD").code == 257


def bounded(control, line, limit=2.0):
    started = time.time()
    result = transfer(control, line) if not line.startswith("STAT") else status_lines(control, line[5:])
    assert time.time() - started < limit, line
    return result


@pytest.mark.parametrize("command", ["LIST", "NLST", "STAT"])
def test_exhausting_patterns_are_answered_at_once(wharfd, command):
    if SANITIZED:
        pytest.skip("a sanitizer build runs the pattern walk about 30 times slower")
    c = login_in(wharfd(), "/", None)
    for pattern in ["{a,b}" * 40, "{*,*}" * 30, "*/../" * 12 + "*", "/*/../*/../*/../*/../*/../*/../*",
                    "{" * 120 + "a" + "}" * 120]:
        result = bounded(c, f"{command} {pattern}")
        if command == "NLST":
            assert result in (b"550 not found\r\n",) or result.startswith(b"550 "), result
    assert c.command("NOOP").raw == b"200 NOOP command successful.\r\n"
