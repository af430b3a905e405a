"""LIST end to end: the built-in lister in a child of the session, its
arguments expanded by the command pipe, what the child holds, aborts that
leave no child behind, large directories and real clients."""
import ftplib
import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import FIXTURE, PASSWORD, TIMEOUT
from transfer_support import CAROL_UID, login_in, passive, put_file, read_to_end, send_urgent, work_area


@pytest.fixture
def area():
    path = work_area("list")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def listing(control, argument=None, command="LIST"):
    sock = passive(control)
    control.send(f"{command}\r\n" if argument is None else f"{command} {argument}\r\n")
    first = control.reply()
    assert first.code == 150, first
    data = read_to_end(sock)
    assert control.reply().raw == b"226 Transfer complete.\r\n"
    end = "\r\n" if control.type_ == "A" else "\n"
    text = data.decode()
    assert text.endswith(end) and (end == "\r\n" or "\r" not in text)
    return text.split(end)[:-1]


def typed(control, type_):
    control.type_ = type_
    return control


def names(lines):
    return [line.split()[-1] for line in lines if not line.startswith("total ")]


def test_arguments_are_expanded_for_the_lister(wharfd, area):
    for name in ("b.txt", "a.txt", "c.log", "sub/inner"):
        if "/" in name:
            os.makedirs(os.path.join(area, "sub"))
        put_file(os.path.join(area, name), b"data")
    c = typed(login_in(wharfd(), area, "A"), "A")
    assert names(listing(c)) == ["a.txt", "b.txt", "c.log", "sub"]
    assert names(listing(c, "*.txt")) == ["a.txt", "b.txt"]
    assert names(listing(c, "{c.log,a.txt}")) == ["a.txt", "c.log"]  # the lister sorts its operands
    # Blanks separate words: an option and an operand.
    assert names(listing(c, "-R sub")) == ["inner"]
    assert listing(c, "missing") == ["missing: No such file or directory"]
    assert listing(c, "*.none") == ["*.none: No such file or directory"]


def test_lister_child_holds_no_session_descriptor(wharfd, area):
    c = typed(login_in(wharfd("-l"), area, "A"), "A")
    # The passive listener, the control connection and the log socket are
    # open in the session when the child starts; the child sees only its own.
    lines = listing(c, "-l /proc/self/fd/")
    held = sorted(line.split()[-3:] for line in lines if " -> " in line)
    assert [h[0] for h in held] == ["0", "1", "2"], lines
    assert held[0][2] == "/dev/null"
    assert held[1][2].startswith("pipe:") and held[1][2] == held[2][2]


@pytest.fixture(scope="module")
def big():
    path = work_area("list-big")
    for i in range(20000):
        open(os.path.join(path, f"file-{i:05d}"), "w").close()
    yield path
    shutil.rmtree(path, ignore_errors=True)


def session_children(control):
    pid = control.child.pid
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return f.read().split()


def test_abort_leaves_no_lister_behind(wharfd, big):
    c = login_in(wharfd(), big, "A")
    sock = passive(c, receive_buffer=4096)
    c.send("LIST -R /usr\r\n")
    assert c.reply().code == 150
    time.sleep(0.3)
    assert len(session_children(c)) == 1
    send_urgent(c, "ABOR\r\n")
    assert c.reply().raw == b"426 Transfer aborted. Data connection closed.\r\n"
    assert c.reply().raw == b"226 Abort successful\r\n"
    read_to_end(sock)
    assert c.command("NOOP").raw == b"200 NOOP command successful.\r\n"
    assert session_children(c) == []


def test_large_directory(wharfd, big):
    c = typed(login_in(wharfd(), big, "I"), "I")
    started = time.time()
    lines = listing(c)
    spent = time.time() - started
    assert names(lines) == [f"file-{i:05d}" for i in range(20000)]
    assert spent < 1.5


def test_large_directory_inside_a_changed_root(wharfd):
    # A guest's listing of a large directory: the lister's status lookups run
    # on several threads, which must work with nothing of the system in sight.
    path = os.path.join(FIXTURE, "srv", "ftp", "pub", "many")
    os.makedirs(path)
    try:
        for i in range(5000):
            open(os.path.join(path, f"n{i:04d}"), "w").close()
        c = wharfd().connect()
        c.login("ftp", "guest@")
        lines = listing(typed(c, "A"), "/pub/many")
        assert lines[0] == "total 0"
        assert names(lines) == [f"n{i:04d}" for i in range(5000)]
        assert all(line.startswith("-rw-r--r--") for line in lines[1:])
    finally:
        shutil.rmtree(path, ignore_errors=True)


def test_real_clients(wharfd, area):
    put_file(os.path.join(area, "one.txt"), b"1")
    server = wharfd().serve_in_background()
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", server.port, timeout=TIMEOUT)
        ftp.login("carol", PASSWORD)
        ftp.cwd(area)
        lines = []
        ftp.retrlines("LIST", lines.append)
        assert names(lines) == ["one.txt"]
    base = f"ftp://carol:{PASSWORD}@127.0.0.1:{server.port}/{os.path.basename(area)}/"
    done = subprocess.run(["curl", "-sS", "--max-time", "20", base], capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert names(done.stdout.decode().splitlines()) == ["one.txt"]
    done = subprocess.run(["lftp", "-c", f"set net:max-retries 1; set net:timeout 10; open {base}; cls -1"],
                          capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.decode().split() == ["one.txt"]


# A long-format line: mode, links, owner, group, size, date, then the name
# with every blank it holds.
LONG_LINE = re.compile(r"[-dlcbps][-rwxsStT]{9}\s+\d+\s+\S+\s+\S+\s+\d+ \w{3} [ \d]\d (?:\d\d:\d\d| \d{4}) (.*)")


def long_names(lines):
    found = [LONG_LINE.fullmatch(line) for line in lines if not line.startswith("total ")]
    assert all(found), lines
    return [m.group(1) for m in found]


@pytest.fixture
def spaced(area):
    """Names with one and several blanks, leading and trailing ones, and
    the plain names "a" and "b" that a split of "a b" would give."""
    for directory in ("spaced dir", "two  blanks"):
        os.makedirs(os.path.join(area, directory))
        os.chown(os.path.join(area, directory), CAROL_UID, CAROL_UID)
    for name in ("spaced dir/inner.txt", "two  blanks/deep", " lead", "trail ", "a b.txt", "a", "b"):
        put_file(os.path.join(area, name), b"x")
    return area


def test_operand_with_blanks_is_one_name_wherever_it_names_one(wharfd, spaced):
    c = typed(login_in(wharfd(), spaced, "A"), "A")
    cases = [
        ("spaced dir", ["inner.txt"]),
        ("two  blanks", ["deep"]),
        (" lead", [" lead"]),
        ("trail ", ["trail "]),
        ("a b*", ["a b.txt"]),                       # a pattern with a blank
        ("spaced dir/*", ["spaced dir/inner.txt"]),
        ("-d spaced dir", ["spaced dir"]),           # options first, then the one operand
        ("-d two  blanks trail ", None),             # names nothing as a whole: split
        ("a b", ["a", "b"]),                         # no "a b": the two names
    ]
    for argument, expected in cases:
        lines = listing(c, argument)
        if expected is None:
            assert sorted(lines) == ["blanks: No such file or directory", "trail: No such file or directory",
                                     "two: No such file or directory"], lines
        else:
            assert long_names(lines) == expected, argument
    # STAT with a path and NLST's lister fallback take the operand the same way.
    for argument, expected in [("spaced dir", "inner.txt"), ("trail ", "trail ")]:
        lines = c.command(f"STAT {argument}").lines
        assert lines[0] == f" status of {argument}:" and lines[-1] == "End of Status", lines
        assert long_names(lines[1:-1]) == [expected]
    assert long_names(listing(c, "-l spaced dir", command="NLST")) == ["inner.txt"]


def test_real_clients_list_folders_by_paths_with_blanks(wharfd, spaced):
    server = wharfd().serve_in_background()
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", server.port, timeout=TIMEOUT)
        ftp.login("carol", PASSWORD)
        ftp.cwd(spaced)
        for name, expected in [("spaced dir", ["inner.txt"]), ("two  blanks", ["deep"]), (" lead", [" lead"])]:
            lines = []
            ftp.dir(name, lines.append)
            assert long_names(lines) == expected, name
    base = f"ftp://carol:{PASSWORD}@127.0.0.1:{server.port}/{os.path.basename(spaced)}/"
    # curl names the folder in LIST (nocwd) or changes into it first.
    for method in ("nocwd", "multicwd"):
        done = subprocess.run(["curl", "-sS", "--max-time", "20", "--ftp-method", method, base + "two%20%20blanks/"],
                              capture_output=True, timeout=30)
        assert done.returncode == 0, done.stderr
        assert long_names(done.stdout.decode().splitlines()) == ["deep"], method
    # lftp's ls hands the path to LIST; cls changes into the folder.
    for command, expected in [('ls -l "two  blanks"', ["deep"]), ('cls -l "spaced dir"', ["spaced dir/inner.txt"])]:
        done = subprocess.run(["lftp", "-c", "set net:max-retries 1; set net:timeout 10; set ftp:ssl-allow no; "
                               f"open {base}; {command}"], capture_output=True, timeout=30)
        assert done.returncode == 0, done.stderr
        assert long_names(done.stdout.decode().splitlines()) == expected, command
