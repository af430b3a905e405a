"""The file and directory commands as a client sees them: navigation in
ordinary and confined sessions, the absolute names MKD reports, removal and
renaming, SIZE and MDTM, the SITE settings, and the file-operation log lines
of -l -l."""
import calendar
import ftplib
import os
import shutil
import stat
import time

import pytest

from conftest import FIXTURE, PASSWORD, TIMEOUT
from transfer_support import CAROL_UID, login_in, passive, put_file, read_to_end, work_area

ALICE_HOME = os.path.join(FIXTURE, "home", "alice")
ANON = os.path.join(FIXTURE, "srv", "ftp")


@pytest.fixture
def area():
    path = work_area("filecmd")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def mkdir_owned(path, uid=CAROL_UID):
    os.makedirs(path)
    os.chown(path, uid, uid)


def pwd(control):
    reply = control.command("PWD")
    assert reply.code == 257, reply
    return reply.text.split('"')[1]


def test_navigation_of_an_ordinary_user(wharfd, area):
    mkdir_owned(os.path.join(area, "sub"))
    c = login_in(wharfd(), area, None)
    assert c.command("PWD").raw == f'257 "{area}" is current directory.\r\n'.encode()
    assert c.command("CWD sub").raw == b"250 CWD command successful.\r\n"
    assert c.command("XCUP").raw == b"250 CWD command successful.\r\n"
    assert pwd(c) == area
    assert c.command("CWD missing").raw == b"550 missing: No such file or directory.\r\n"
    # Without argument: the start directory, the root for an ordinary user.
    assert c.command("CWD").raw == b"250 CWD command successful.\r\n"
    assert pwd(c) == "/"
    assert c.command("CDUP").raw == b"250 CWD command successful.\r\n"
    assert pwd(c) == "/"


@pytest.fixture
def alice_dirs():
    """Names alice's confined sessions create, removed afterwards."""
    names = []
    yield names
    for name in names:
        shutil.rmtree(os.path.join(ALICE_HOME, name), ignore_errors=True)


def test_make_directory_names_in_a_changed_root(wharfd, alice_dirs):
    alice_dirs += ["mkd-rel", "mkd-abs"]
    c = wharfd().connect()
    c.login("alice")
    assert pwd(c) == "/"
    assert c.command("MKD mkd-rel").raw == b'257 "/mkd-rel" new directory created.\r\n'
    assert c.command("CWD mkd-rel").code == 250
    assert c.command("XMKD inner").raw == b'257 "/mkd-rel/inner" new directory created.\r\n'
    assert c.command("MKD /mkd-abs").raw == b'257 "/mkd-abs" new directory created.\r\n'
    assert c.command("MKD inner").raw == b"550 inner: File exists.\r\n"
    assert os.path.isdir(os.path.join(ALICE_HOME, "mkd-rel", "inner"))
    assert os.path.isdir(os.path.join(ALICE_HOME, "mkd-abs"))
    assert c.command("CWD").code == 250 and pwd(c) == "/"


# Longer than the kernel reports (PATH_MAX); the system library then walks
# up through the parents, which alice's changed root lets her read.
def test_working_directory_longer_than_path_max(wharfd, alice_dirs):
    component = "d" * 200
    alice_dirs.append(component)
    fd = os.open(ALICE_HOME, os.O_RDONLY)
    for _ in range(24):
        os.mkdir(component, dir_fd=fd)
        os.chown(component, 2001, 2001, dir_fd=fd)
        inner = os.open(component, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = inner
    os.close(fd)
    c = wharfd().connect()
    c.login("alice")
    for _ in range(24):
        assert c.command(f"CWD {component}").code == 250
    assert pwd(c) == ("/" + component) * 24


def test_removal_and_rename(wharfd, area):
    put_file(os.path.join(area, "file"), b"x")
    mkdir_owned(os.path.join(area, "empty"))
    mkdir_owned(os.path.join(area, "full"))
    put_file(os.path.join(area, "full", "inside"), b"y")
    c = login_in(wharfd(), area, None)
    for line, raw in [
        ("DELE file", b"250 DELE command successful.\r\n"),
        ("DELE empty", b"250 DELE command successful.\r\n"),
        ("DELE full", b"550 full: Directory not empty.\r\n"),
        ("RMD full/inside", b"550 full/inside: Not a directory.\r\n"),
        ("DELE full/inside", b"250 DELE command successful.\r\n"),
        ("XRMD full", b"250 RMD command successful.\r\n"),
        ("RMD full", b"550 full: No such file or directory.\r\n"),
    ]:
        assert c.command(line).raw == raw, line
    assert os.listdir(area) == []
    put_file(os.path.join(area, "old"), b"z")
    assert c.command("RNFR missing").raw == b"550 missing: No such file or directory.\r\n"
    assert c.command("RNTO new").raw == b"503 Bad sequence of commands.\r\n"
    assert c.command("RNFR old").raw == b"350 File exists, ready for destination name\r\n"
    assert c.command("RNTO new").raw == b"250 RNTO command successful.\r\n"
    assert os.listdir(area) == ["new"]
    assert c.command("RNFR new").code == 350
    assert c.command("RNTO nodir/new").raw == b"550 rename: No such file or directory.\r\n"
    assert os.listdir(area) == ["new"]


def test_removal_and_rename_look_through_symbolic_links(wharfd, area):
    mkdir_owned(os.path.join(area, "dir"))
    put_file(os.path.join(area, "file"), b"x")
    for name, target in (("to-dir", "dir"), ("to-file", "file"), ("dangling", "nowhere"), ("dangling2", "nowhere")):
        os.symlink(target, os.path.join(area, name))
    c = login_in(wharfd(), area, None)
    for line, raw in [
        # The status is that of the link's target; the link itself is what
        # is removed, so a link to a directory is refused by rmdir.
        ("DELE to-dir", b"550 to-dir: Not a directory.\r\n"),
        ("DELE dangling", b"550 dangling: No such file or directory.\r\n"),
        ("RNFR dangling2", b"550 dangling2: No such file or directory.\r\n"),
        ("RNTO renamed", b"503 Bad sequence of commands.\r\n"),
        ("DELE to-file", b"250 DELE command successful.\r\n"),
        ("RNFR to-dir", b"350 File exists, ready for destination name\r\n"),
        ("RNTO renamed", b"250 RNTO command successful.\r\n"),
    ]:
        assert c.command(line).raw == raw, line
    assert sorted(os.listdir(area)) == ["dangling", "dangling2", "dir", "file", "renamed"]
    assert os.readlink(os.path.join(area, "renamed")) == "dir"


def test_size_and_modification_time(wharfd, area):
    put_file(os.path.join(area, "lines"), b"123456789\n" * 3)
    when = calendar.timegm((2021, 12, 31, 23, 59, 58))
    os.utime(os.path.join(area, "lines"), (when, when))
    mkdir_owned(os.path.join(area, "dir"))
    c = login_in(wharfd(), area, "A")
    assert c.command("SIZE lines").raw == b"213 33\r\n"
    assert c.command("SIZE dir").raw == b"550 dir: not a plain file.\r\n"
    assert c.command("SIZE missing").raw == b"550 missing: No such file or directory.\r\n"
    assert c.command("TYPE I").code == 200
    assert c.command("SIZE lines").raw == b"213 30\r\n"
    assert c.command("SIZE dir").raw == b"550 dir: not a plain file.\r\n"
    assert c.command("MDTM lines").raw == b"213 20211231235958\r\n"
    assert c.command("MDTM missing").raw == b"550 missing: No such file or directory\r\n"
    assert c.command("MDTM dir").raw == b"550 dir: not a plain file.\r\n"


def test_ascii_size_of_a_sparse_file(wharfd, area):
    """Holes count as the zeros they read as, without being read: 8 GiB of
    them would take seconds."""
    size = 8 << 30
    path = put_file(os.path.join(area, "sparse"), b"")
    with open(path, "r+b") as f:
        for offset, data in ((0, b"a\n"), (1 << 30, b"\n" * 3), ((5 << 30) - 1, b"\nb\n"), (size - 1, b"\n")):
            f.seek(offset)
            f.write(data)
    c = login_in(wharfd(), area, "A")
    began = time.time()
    assert c.command("SIZE sparse").raw == f"213 {size + 1 + 3 + 2 + 1}\r\n".encode()
    assert time.time() - began < 2


def test_site_umask_lasts_for_the_session(wharfd, area):
    c = login_in(wharfd(), area, "I")
    assert c.command("SITE UMASK").raw == b"200 Current UMASK is 027\r\n"
    assert c.command("SITE UMASK 022").raw == b"200 UMASK set to 022 (was 027)\r\n"
    for bad in ("0800", "1000", "9"):
        assert c.command(f"SITE UMASK {bad}").raw == b"501 Bad UMASK value\r\n", bad
    assert c.command("SITE UMASK").raw == b"200 Current UMASK is 022\r\n"
    assert c.command("MKD made").code == 257
    sock = passive(c)
    assert c.command("STOR stored").code == 150
    sock.close()
    assert c.reply().code == 226
    assert stat.S_IMODE(os.stat(os.path.join(area, "made")).st_mode) == 0o755
    assert stat.S_IMODE(os.stat(os.path.join(area, "stored")).st_mode) == 0o644


def test_site_chmod(wharfd, area):
    path = put_file(os.path.join(area, "f"), b"", 0o600)
    c = login_in(wharfd(), area, None)
    assert c.command("SITE CHMOD 644 f").raw == b"200 CHMOD command successful.\r\n"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o644
    for bad in ("1000", "4755", "0678"):
        assert c.command(f"SITE CHMOD {bad} f").raw == b"501 CHMOD: Mode value must be between 0 and 0777\r\n"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o644
    assert c.command("SITE CHMOD 600 missing").raw == b"550 missing: No such file or directory.\r\n"


@pytest.mark.parametrize("args,maximum", [((), 7200), (("-T", "100"), 100)])
def test_site_idle_limits(wharfd, area, args, maximum):
    c = wharfd(*args).connect()
    start = min(900, maximum)  # the default limit never exceeds the maximum
    assert c.command("SITE IDLE").raw == f"200 Current IDLE time limit is {start} seconds; max {maximum}\r\n".encode()
    c.login("carol")
    refusal = f"501 Maximum IDLE time must be between 30 and {maximum} seconds\r\n".encode()
    for bad in (29, maximum + 1, 99999999999):
        assert c.command(f"SITE IDLE {bad}").raw == refusal, bad
    assert c.command(f"SITE IDLE {maximum}").raw == f"200 Maximum IDLE time set to {maximum} seconds\r\n".encode()
    assert c.command("SITE IDLE 30").raw == b"200 Maximum IDLE time set to 30 seconds\r\n"
    assert c.command("SITE IDLE").raw == f"200 Current IDLE time limit is 30 seconds; max {maximum}\r\n".encode()


@pytest.mark.slow
def test_site_idle_ends_an_idle_session_at_the_new_limit(wharfd):
    c = wharfd().connect()
    c.login("carol")
    assert c.command("SITE IDLE 30").code == 200
    started = time.time()
    c.sock.settimeout(45)
    assert c.reply().raw == b"421 Timeout (30 seconds): closing control connection.\r\n"
    assert 29 <= time.time() - started < 40
    assert c.wait_exit() == 1


def test_log_lines_come_before_the_operation(wharfd, area, syslog):
    put_file(os.path.join(area, "a"), b"1")
    c = login_in(wharfd("-l", "-l"), area, None)
    for line in ("DELE missing", "MKD d", "RMD d", f"DELE {area}/a", "RMD nothing"):
        c.command(line)
    put_file(os.path.join(area, "b"), b"2")
    assert c.command("RNFR b").code == 350
    assert c.command(f"RNTO {area}/c").code == 250
    pid = c.child.pid
    for message in (f"delete {area}/missing", f"mkdir {area}/d", f"rmdir {area}/d", f"delete {area}/a",
                    f"rmdir {area}/nothing", f"rename {area}/b {area}/c"):
        record = syslog.wait_for("^" + message + "$", mark=syslog.start, pid=pid)
        assert record.priority == "info"


def test_guest_log_lines_have_no_leading_slash(wharfd, syslog):
    made = os.path.join(ANON, "incoming", "guest-made")
    shutil.rmtree(made, ignore_errors=True)
    c = wharfd("-l", "-l").connect()
    c.login("ftp", "guest@")
    assert c.command("CWD /incoming").code == 250
    assert c.command("MKD guest-made").raw == b'257 "/incoming/guest-made" new directory created.\r\n'
    assert c.command("RMD guest-made").code == 250
    syslog.wait_for("^mkdir incoming/guest-made$", mark=syslog.start, pid=c.child.pid)
    syslog.wait_for("^rmdir incoming/guest-made$", mark=syslog.start, pid=c.child.pid)


def test_logging_once_writes_no_file_operation_lines(wharfd, area, syslog):
    c = login_in(wharfd("-l"), area, None)
    assert c.command("MKD quiet").code == 257
    assert c.command("RMD quiet").code == 250
    c.command("QUIT")
    c.wait_exit()
    assert not [r for r in syslog.since(syslog.start, pid=c.child.pid) if "quiet" in r.message]


def test_real_client(wharfd, area):
    server = wharfd().serve_in_background()
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", server.port, timeout=TIMEOUT)
        ftp.login("carol", PASSWORD)
        ftp.cwd(area)
        assert ftp.mkd("made") == f"{area}/made"
        assert ftp.pwd() == area
        ftp.rename("made", "renamed")
        ftp.rmd("renamed")
        assert os.listdir(area) == []
