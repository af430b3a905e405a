"""STOR, APPE and STOU as clients see them: image and ASCII content, the
receive rules for CR and the bare-linefeed warning, REST with "r+", unique
names, the failure replies, the mask of new files, the log lines, a disk
that fills up, a client that resets the data connection, and real clients.
"""
import ftplib
import io
import os
import random
import socket
import struct
import subprocess
import time

import pytest

from conftest import PASSWORD, TIMEOUT, status_field
from robust_support import ActivePort
from transfer_support import login_in, passive, put_file, sha, store, wait_until, work_area


@pytest.fixture
def area(request):
    return work_area("stor-" + request.node.name[:40].replace("[", "-").replace("]", ""))


def content(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("size", [0, 1, 8388607, 8388608, 20 * 1024 * 1024 + 3])
def test_image_type_stores_the_bytes(wharfd, area, size):
    data = random.Random(size).randbytes(size)
    control = login_in(wharfd(), area, "I")
    first, last = store(control, "STOR f.bin", data)
    assert first.raw == b"150 Opening BINARY mode data connection for 'f.bin'.\r\n"
    assert last.raw == b"226 Transfer complete.\r\n"
    assert sha(content(os.path.join(area, "f.bin"))) == sha(data)


@pytest.mark.parametrize("sent, stored, bare", [
    (b"a\r\nb\n", b"a\nb\n", 1),
    (b"a\r\0b", b"a\rb", 0),
    (b"ab\r", b"ab\r", 0),
    (b"\r\r\n", b"\r\n", 0),
    (b"one\r\ntwo\r\n" * 100000, b"one\ntwo\n" * 100000, 0),
    (b"x\n" * 70000, b"x\n" * 70000, 70000),
], ids=["cr-lf", "cr-nul", "cr-at-end", "cr-cr-lf", "many-lines", "bare-linefeeds"])
def test_ascii_receive_rules(wharfd, area, sent, stored, bare):
    control = login_in(wharfd(), area, "A")
    first, last = store(control, "STOR t.txt", sent)
    assert first.text == "Opening ASCII mode data connection for 't.txt'."
    if bare:
        assert last.raw == (f"226- WARNING! {bare} bare linefeeds received in ASCII mode\r\n"
                            "   File may not have transferred correctly.\r\n"
                            "226 Transfer complete.\r\n").encode()
    else:
        assert last.raw == b"226 Transfer complete.\r\n"
    assert content(os.path.join(area, "t.txt")) == stored


def test_restart_overwrites_in_place_and_logs_append(wharfd, area, syslog):
    put_file(os.path.join(area, "ten"), b"0123456789")
    control = login_in(wharfd("-l", "-l"), area, "I")
    _, last = store(control, "STOR ten", b"ab", rest=3)
    assert last.code == 226
    assert content(os.path.join(area, "ten")) == b"012ab56789"
    assert syslog.wait_for(r"ten", mark=syslog.start).message == f"append {area}/ten = 2 bytes"
    # "r+" never creates: a restart on a missing file fails.
    first, _ = store(control, "STOR none", b"x", rest=5)
    assert first.raw == b"553 none: No such file or directory.\r\n"
    assert not os.path.exists(os.path.join(area, "none"))
    # In ASCII type the offset counts line feeds twice: 5 is after "abc\n".
    put_file(os.path.join(area, "t.txt"), b"abc\ndef\nghi\n")
    assert control.command("TYPE A").code == 200
    _, last = store(control, "STOR t.txt", b"XY\r\n", rest=5)
    assert last.code == 226
    assert content(os.path.join(area, "t.txt")) == b"abc\nXY\n\nghi\n"
    first, _ = store(control, "STOR t.txt", b"x", rest=100)
    assert first.raw == b"554 Action not taken: invalid REST value 100 for t.txt.\r\n"


def test_append(wharfd, area, syslog):
    control = login_in(wharfd("-l", "-l"), area, "I")
    _, last = store(control, "APPE log", b"one\n")  # a missing file is created
    assert last.code == 226
    _, last = store(control, "APPE log", b"two\n")
    assert last.code == 226
    assert content(os.path.join(area, "log")) == b"one\ntwo\n"
    assert syslog.wait_for(r"log =", mark=syslog.start).message == f"append {area}/log = 4 bytes"


def test_unique_names(wharfd, area, syslog):
    os.mkdir(os.path.join(area, "dir"))
    os.chown(os.path.join(area, "dir"), 2004, 2004)
    for name in ("report", "report.1", "dir/report", "full"):
        put_file(os.path.join(area, name), b"old")
    for n in range(1, 100):
        put_file(os.path.join(area, f"full.{n}"), b"old")
    os.symlink("ghost-target", os.path.join(area, "ghost"))
    control = login_in(wharfd("-l", "-l"), area, "I")
    cases = [
        ("new", "new"),
        ("report", "report.2"),
        ("dir/report", "dir/report.1"),
        ("ghost", "ghost.1"),    # a dangling link holds its name: nothing is made through it
    ]
    for given, chosen in cases:
        first, last = store(control, f"STOU {given}", b"data")
        assert first.text == f"Opening BINARY mode data connection for '{chosen}'."
        assert last.raw == f"226 Transfer complete (unique file name:{chosen}).\r\n".encode()
        assert content(os.path.join(area, chosen)) == b"data"
    assert content(os.path.join(area, "report")) == b"old"
    assert not os.path.lexists(os.path.join(area, "ghost-target"))
    assert syslog.wait_for(r"report\.2", mark=syslog.start).message == f"put {area}/report.2 = 4 bytes"
    first, _ = store(control, "STOU full", b"data")
    assert first.raw == b"452 Unique file name cannot be created.\r\n"
    # A name directly under the root has "/" as its directory.
    first, _ = store(control, "STOU /etc", b"data")
    assert first.raw == b"553 /etc.1: Permission denied.\r\n"



def in_system_call(pid, number):
    with open(f"/proc/{pid}/syscall") as f:
        return f.read().split()[0] == str(number)


@pytest.mark.parametrize("rest", [None, 0], ids=["plain", "after-rest"])
def test_unique_name_taken_while_the_server_opens_it_is_left_alone(wharfd, area, rest):
    """Another session creates the name STOU settled on while the server is
    on its way into open(2), held there by strace: that file keeps its bytes
    and the upload goes to the next free name."""
    put_file(os.path.join(area, "report"), b"old")
    control = login_in(wharfd(), area, "I")
    pid = control.child.pid
    tracer = subprocess.Popen(["strace", "-qq", "-o", "/dev/null", "-p", str(pid), "-e", "trace=openat",
                               "-e", "inject=openat:delay_enter=400000"])
    try:
        assert wait_until(lambda: status_field(pid, "TracerPid") == [str(tracer.pid)])
        time.sleep(0.2)  # strace has seized the session; let it set up its filter
        sock = passive(control)
        if rest is not None:  # REST with STOU: "r+", which must not open a file that appeared
            control.command("REST 3")
        control.send("STOU report\r\n")
        assert wait_until(lambda: in_system_call(pid, 257), step=0.005)   # openat, held on entry
        put_file(os.path.join(area, "report.1"), b"someone else's")
        first = control.reply()
        if rest is None:
            assert first.raw == b"150 Opening BINARY mode data connection for 'report.2'.\r\n"
            sock.sendall(b"data")
            sock.close()
            assert control.reply().raw == b"226 Transfer complete (unique file name:report.2).\r\n"
            assert content(os.path.join(area, "report.2")) == b"data"
        else:
            assert first.raw == b"553 report.2: No such file or directory.\r\n"
            sock.close()
        assert content(os.path.join(area, "report.1")) == b"someone else's"
        assert content(os.path.join(area, "report")) == b"old"
    finally:
        tracer.terminate()
        tracer.wait(TIMEOUT)


def test_open_failures_and_mask(wharfd, area):
    locked = os.path.join(area, "locked")
    os.mkdir(locked, 0o555)
    os.chown(locked, 2004, 2004)
    control = login_in(wharfd(), area, "I")
    first, _ = store(control, "STOR locked/x", b"x")
    assert first.raw == b"553 locked/x: Permission denied.\r\n"
    first, _ = store(control, "STOR locked", b"x")
    assert first.raw == b"553 locked: Is a directory.\r\n"
    # A FIFO that nobody reads refuses at once instead of holding the session.
    os.mkfifo(os.path.join(area, "fifo"))
    os.chown(os.path.join(area, "fifo"), 2004, 2004)
    for command in ("STOR", "APPE"):
        first, _ = store(control, f"{command} fifo", b"x")
        assert first.raw == b"553 fifo: No such device or address.\r\n"
    assert control.command("NOOP").code == 200
    # New files get the session's mask (027 unless -u says otherwise).
    store(control, "STOR masked", b"x")
    assert os.stat(os.path.join(area, "masked")).st_mode & 0o777 == 0o640
    assert os.stat(os.path.join(area, "masked")).st_uid == 2004
    control = login_in(wharfd("-u", "002"), area, "I")
    store(control, "STOR open", b"x")
    assert os.stat(os.path.join(area, "open")).st_mode & 0o777 == 0o664


def test_full_disk(wharfd, area):
    # Image type stops at the failed write. ASCII type looks at the file only
    # at each CR, which then ends the transfer as a data connection failure;
    # with no CR to come it reads the upload to its end and reports the
    # failed write there.
    disk = os.path.join(area, "disk")
    os.mkdir(disk)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0777", "tmpfs", disk], check=True)
    cases = [
        ("I", b"y" * (8 << 20), b"452 Error writing file: No space left on device.\r\n", False),
        ("A", b"y" * (8 << 20), b"452 Error writing file: No space left on device.\r\n", True),
        ("A", b"a line\r\n" * (1 << 20), b"426 Data Connection: No space left on device.\r\n", False),
    ]
    try:
        for type_, data, final, reads_all in cases:
            control = login_in(wharfd(), area, type_)
            sock = passive(control)
            control.send("STOR disk/f\r\n")
            assert control.reply().code == 150
            try:
                sock.sendall(data)
                sent_all = True
            except OSError:
                sent_all = False  # the server stopped reading
            sock.close()
            assert control.reply().raw == final
            if reads_all:
                assert sent_all
            kept = os.path.getsize(os.path.join(disk, "f"))
            assert 512 * 1024 < kept <= 1024 * 1024  # what was written stays
            assert control.command("NOOP").code == 200
            os.unlink(os.path.join(disk, "f"))
    finally:
        subprocess.run(["umount", disk], check=True)


@pytest.mark.parametrize("mode", ["passive", "active"])
@pytest.mark.parametrize("type_", ["I", "A"])
def test_client_resets_the_data_connection(wharfd, area, type_, mode):
    control = login_in(wharfd(), area, type_)
    port = ActivePort(control) if mode == "active" else None
    sock = None if port else passive(control)
    control.send("STOR cut\r\n")
    assert control.reply().code == 150
    sock = port.accept() if port else sock
    sock.sendall(b"z" * 100000)
    time.sleep(0.3)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()  # RST, not FIN: the server cannot take it for the end of the file
    assert control.reply().raw == b"426 Data Connection: Connection reset by peer.\r\n"
    assert content(os.path.join(area, "cut")) == b"z" * 100000
    assert control.command("NOOP").code == 200
    first, last = store(control, "STOR next", b"more")
    assert (first.code, last.raw) == (150, b"226 Transfer complete.\r\n")
    assert content(os.path.join(area, "next")) == b"more"


@pytest.mark.parametrize("passive_mode", [True, False])
def test_ftplib(wharfd, area, passive_mode):
    data = random.Random(5).randbytes(2 * 1024 * 1024 + 5)
    server = wharfd().serve_in_background()
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", server.port, timeout=TIMEOUT)
        ftp.login("carol", PASSWORD)
        ftp.set_pasv(passive_mode)
        ftp.cwd(area)
        assert ftp.storbinary("STOR up.bin", io.BytesIO(data)).startswith("226")
        assert ftp.storlines("STOR up.txt", io.BytesIO(b"l1\nl2\n")).startswith("226")
    assert sha(content(os.path.join(area, "up.bin"))) == sha(data)
    assert content(os.path.join(area, "up.txt")) == b"l1\nl2\n"


def test_curl_upload_and_append(wharfd, area, tmp_path):
    data = random.Random(9).randbytes(1024 * 1024 + 1)
    local = tmp_path / "local.bin"
    local.write_bytes(data)
    server = wharfd().serve_in_background()
    url = f"ftp://carol:{PASSWORD}@127.0.0.1:{server.port}/{os.path.basename(area)}/up.bin"
    for extra in ([], ["--append"]):
        result = subprocess.run(["timeout", "30", "curl", "-sS", "--max-time", "20", *extra, "-T", str(local), url],
                                capture_output=True, timeout=40)
        assert result.returncode == 0, result.stderr
    assert sha(content(os.path.join(area, "up.bin"))) == sha(data + data)


def test_lftp_put(wharfd, area, tmp_path):
    data = random.Random(11).randbytes(3 * 1024 * 1024)
    (tmp_path / "up.bin").write_bytes(data)
    server = wharfd().serve_in_background()
    script = (f"set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; set cmd:fail-exit yes; "
              f"open -u carol,{PASSWORD} -p {server.port} 127.0.0.1; cd {area}; lcd {tmp_path}; put up.bin")
    result = subprocess.run(["timeout", "40", "lftp", "-c", script], capture_output=True,
                            stdin=subprocess.DEVNULL, timeout=50)
    assert result.returncode == 0, result.stderr
    assert sha(content(os.path.join(area, "up.bin"))) == sha(data)
