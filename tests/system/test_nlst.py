"""NLST as clients see it: the name forms of each argument, the line ends of
each type, the answers when nothing is found, the lister fallback for an
option, urgent ABOR and STAT while names are sent, large directories and
real clients."""
import ftplib
import os
import shutil
import subprocess
import time

import pytest

from conftest import PASSWORD, TIMEOUT
from transfer_support import (CAROL_UID, login_in, passive, put_file, read_to_end, send_urgent, status_count,
                              work_area)


@pytest.fixture
def area():
    path = work_area("nlst")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def mkdir_owned(path):
    os.makedirs(path)
    os.chown(path, CAROL_UID, CAROL_UID)


def nlst(control, argument=None):
    """(first reply, data, final reply) of NLST over a passive connection;
    data is None when no data connection was opened."""
    sock = passive(control)
    control.send("NLST\r\n" if argument is None else f"NLST {argument}\r\n")
    first = control.reply()
    if first.code != 150:
        sock.close()
        return first, None, None
    return first, read_to_end(sock), control.reply()


def directory_order(path):
    return [entry.name for entry in os.scandir(path)]


@pytest.mark.parametrize("type_,end", [("A", b"\r\n"), ("I", b"\n")])
def test_current_directory_in_directory_order(wharfd, area, type_, end):
    put_file(os.path.join(area, "a"), b"")
    put_file(os.path.join(area, ".b"), b"")
    mkdir_owned(os.path.join(area, "sub"))
    control = login_in(wharfd(), area, type_)
    first, data, final = nlst(control)
    kind = "ASCII" if type_ == "A" else "BINARY"
    assert first.raw == f"150 Opening {kind} mode data connection for 'file list'.\r\n".encode()
    assert data == b"".join(name.encode() + end for name in directory_order(area))
    assert final.raw == b"226 Transfer complete.\r\n"


def test_name_forms_by_argument(wharfd, area):
    mkdir_owned(os.path.join(area, "sub"))
    for name in ("sub/x", "sub/.hidden", "b.txt", "a.txt", "plain"):
        put_file(os.path.join(area, name), b"")
    mkdir_owned(os.path.join(area, "sub", "inner"))
    mkdir_owned(os.path.join(area, "other"))
    put_file(os.path.join(area, "other", "y.txt"), b"")
    control = login_in(wharfd(), area, "I")
    lines = lambda data: data.decode().splitlines()  # noqa: E731
    # a directory: every entry, with the directory's name
    assert lines(nlst(control, "sub")[1]) == ["sub/" + n for n in directory_order(os.path.join(area, "sub"))]
    assert lines(nlst(control, "plain")[1]) == ["plain"]
    assert lines(nlst(control, "*.txt")[1]) == ["a.txt", "b.txt"]
    # a pattern: regular files only, those of matching directories one level down
    sub_files = ["sub/" + n for n in directory_order(os.path.join(area, "sub")) if n != "inner"]
    assert lines(nlst(control, "*")[1]) == ["a.txt", "b.txt", "other/y.txt", "plain"] + sub_files
    assert lines(nlst(control, "./*.txt")[1]) == ["./a.txt", "./b.txt"]
    assert lines(nlst(control, f"{area}/a*")[1]) == [f"{area}/a.txt"]


def test_nothing_found_opens_no_data_connection(wharfd, area):
    mkdir_owned(os.path.join(area, "empty"))
    os.symlink("nowhere", os.path.join(area, "empty-link"))
    control = login_in(wharfd(), area, "I")
    for argument, raw in [("empty", b"550 No files found.\r\n"),
                          ("missing", b"550 missing: No such file or directory.\r\n"),
                          ("*.none", b"550 *.none: No such file or directory.\r\n"),
                          ("empty-link", b"550 empty-link: No such file or directory.\r\n")]:
        first, data, _ = nlst(control, argument)
        assert (first.raw, data) == (raw, None), argument
    assert control.command("NOOP").raw == b"200 NOOP command successful.\r\n"


def test_dangling_link_ends_the_list(wharfd, area):
    put_file(os.path.join(area, "a"), b"")
    os.symlink("missing", os.path.join(area, "b"))
    put_file(os.path.join(area, "c"), b"")
    control = login_in(wharfd(), area, "A")
    first, data, final = nlst(control, "*")
    assert first.code == 150
    assert data == b"a\r\n"
    assert final.raw == b"550 *: No such file or directory.\r\n"


def test_option_is_handed_to_the_lister(wharfd, area):
    put_file(os.path.join(area, "listed.txt"), b"12345")
    control = login_in(wharfd(), area, "A")
    first, data, final = nlst(control, "-l")
    assert first.raw == b"150 Opening ASCII mode data connection for '/bin/ls'.\r\n"
    lines = data.decode().split("\r\n")
    assert lines[0].startswith("total ")
    assert lines[1].startswith("-rw-r--r--") and lines[1].endswith(" 5 " + lines[1].split(" 5 ")[-1])
    assert lines[1].endswith("listed.txt")
    assert final.raw == b"226 Transfer complete.\r\n"


@pytest.fixture(scope="module")
def big():
    """Enough names that a client which reads nothing stalls the server."""
    path = work_area("nlst-big")
    for i in range(40000):
        open(os.path.join(path, f"{i:06d}-" + "n" * 100), "w").close()
    yield path
    shutil.rmtree(path, ignore_errors=True)


def stalled_nlst(control):
    sock = passive(control, receive_buffer=4096)
    control.send("NLST\r\n")
    assert control.reply().code == 150
    time.sleep(0.3)
    return sock


def test_urgent_abort_during_the_list(wharfd, big):
    control = login_in(wharfd(), big, "I")
    for command in ("ABOR\r\n", "abor\r\n"):
        sock = stalled_nlst(control)
        started = time.time()
        send_urgent(control, command)
        assert control.reply().raw == b"426 Transfer aborted. Data connection closed.\r\n"
        assert control.reply().raw == b"226 Abort successful\r\n"
        assert time.time() - started < 2
        received = read_to_end(sock)
        assert len(received) < 40000 * 108
    assert control.command("NOOP").raw == b"200 NOOP command successful.\r\n"


def test_urgent_status_during_the_list(wharfd, big):
    control = login_in(wharfd(), big, "I")
    sock = stalled_nlst(control)
    counts = []
    for _ in range(3):
        send_urgent(control, "STAT\r\n")
        counts.append(status_count(control.reply()))
        sock.recv(200000)
    data = read_to_end(sock)
    assert control.reply().raw == b"226 Transfer complete.\r\n"
    assert all(expected is None for _, expected in counts)
    done = [n for n, _ in counts]
    assert 0 < done[0] <= done[1] <= done[2] < 40000 * 108
    assert control.command("NOOP").code == 200
    assert data.count(b"\n") > 0


def test_other_urgent_commands_run_after_the_list_in_order(wharfd, big):
    control = login_in(wharfd(), big, "I")
    sock = stalled_nlst(control)
    # The first is kept, the second waits behind it; STAT still acts.
    for line in ("NOOP\r\n", "SYST\r\n", "STAT\r\n"):
        send_urgent(control, line)
        time.sleep(0.2)
    status_count(control.reply())
    read_to_end(sock)
    assert control.reply().raw == b"226 Transfer complete.\r\n"
    assert control.reply().code == 200
    assert control.reply().code == 215
    assert control.command("HELP NOOP").code == 214


def test_large_directory_is_fast_and_complete(wharfd, big):
    control = login_in(wharfd(), big, "I")
    started = time.time()
    _, data, final = nlst(control)
    spent = time.time() - started
    assert final.raw == b"226 Transfer complete.\r\n"
    assert sorted(data.decode().splitlines()) == sorted(os.listdir(big))
    assert spent < 1.0


def test_real_clients(wharfd, area):
    for name in ("one", "two", "three"):
        put_file(os.path.join(area, name), b"")
    server = wharfd().serve_in_background()
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", server.port, timeout=TIMEOUT)
        ftp.login("carol", PASSWORD)
        ftp.cwd(area)
        assert sorted(ftp.nlst()) == ["one", "three", "two"]
        assert ftp.nlst("t*") == ["three", "two"]
    url = f"ftp://carol:{PASSWORD}@127.0.0.1:{server.port}/{os.path.basename(area)}/"
    done = subprocess.run(["curl", "-sS", "--max-time", "20", "--list-only", url], capture_output=True,
                          timeout=30)
    assert done.returncode == 0, done.stderr
    assert sorted(done.stdout.decode().split()) == ["one", "three", "two"]
