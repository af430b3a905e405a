"""Names that try to split replies and log lines: a file and a directory
that a local account named with CR, LF and a forged reply and log line, and
a user name with terminal escapes. No such name ends a reply line (CR goes
out as CR NUL, LF as NUL) or a log line (control characters escaped)."""
import os
import re
import shutil

import pytest

from transfer_support import CAROL_HOME, CAROL_UID, login_in, passive, put_file, read_to_end, work_area

EVIL = "evil\r\n550 injected reply\r\nFTP LOGIN FROM 6.6.6.6 as root"
ON_THE_WIRE = b"evil\r\x00\x00550 injected reply\r\x00\x00FTP LOGIN FROM 6.6.6.6 as root"
IN_THE_LOG = "evil\\r\\n550 injected reply\\r\\nFTP LOGIN FROM 6.6.6.6 as root"


@pytest.fixture
def planted():
    area = work_area("attacks-names")
    put_file(os.path.join(area, EVIL), b"planted\n")
    os.mkdir(os.path.join(area, EVIL + ".d"))
    os.chown(os.path.join(area, EVIL + ".d"), CAROL_UID, CAROL_UID)
    yield area
    shutil.rmtree(area, ignore_errors=True)


def assert_one_line_each(reply):
    """Every line of the reply is its own: numbered, ended by CR LF only
    where the server ended it."""
    lines = reply.raw.split(b"\r\n")[:-1]
    assert lines, reply
    for line in lines:
        assert b"\n" not in line and not re.match(rb"550 ", line), reply.raw
    return reply


def test_planted_names_never_split_a_reply_or_a_log_line(wharfd, planted, syslog):
    control = login_in(wharfd("-l", "-l", "-d"), planted, "I")
    pid = control.child.pid
    where = os.path.relpath(planted, CAROL_HOME)
    # RETR by a pattern that the tilde expansion turns into the planted name.
    sock = passive(control)
    control.send(f"RETR ~/{where}/evil*[t]\r\n")
    opening = assert_one_line_each(control.reply())
    assert opening.code == 150 and ON_THE_WIRE + b"' (8 bytes).\r\n" in opening.raw, opening.raw
    assert read_to_end(sock) == b"planted\n"
    assert control.reply().raw == b"226 Transfer complete.\r\n"
    # Into the planted directory and out: CWD, PWD, and a file made there.
    assert control.command(f"CWD ~/{where}/evil*.d").code == 250
    pwd = assert_one_line_each(control.command("PWD"))
    assert pwd.raw == b'257 "' + planted.encode() + b"/" + ON_THE_WIRE + b'.d" is current directory.\r\n'
    assert control.command("MKD sub").code == 257
    # STAT lists the name inside its reply lines.
    status = assert_one_line_each(control.command(f"STAT ~/{where}"))
    assert status.code == 211 and status.raw.endswith(b"211 End of Status\r\n")
    assert any(line.endswith(ON_THE_WIRE) for line in status.raw.split(b"\r\n")), status.raw
    assert control.command("NOOP").raw == b"200 NOOP command successful.\r\n"
    # Every log line is one record, the name's control characters escaped.
    for message in (f"get {planted}/{IN_THE_LOG} = 8 bytes", f"mkdir {planted}/{IN_THE_LOG}.d/sub",
                    f'"{planted}/{IN_THE_LOG}.d" is current directory.'):
        syslog.wait_for("^" + re.escape(message) + "$", mark=syslog.start, pid=pid)
    records = [r.message for r in syslog.since(syslog.start, pid)]
    assert [m for m in records if re.search(r"[\r\n\x1b]", m)] == []
    assert [m for m in records if m.startswith("FTP LOGIN FROM 6.6.6.6")] == []


def test_terminal_escapes_in_a_user_name_are_logged_escaped(wharfd, syslog):
    control = wharfd("-l", "-d").connect()
    pid = control.child.pid
    name = "\x1b[2J\x1b]0;owned\x07root"
    assert control.command(f"USER {name}").code == 331
    assert control.command("PASS wrong").code == 530
    failed = syslog.wait_for(r"^FTP LOGIN FAILED FROM ", mark=syslog.start, pid=pid)
    assert failed.message == "FTP LOGIN FAILED FROM localhost, \\x1b[2J\\x1b]0;o"   # the nine characters kept
    echoed = syslog.wait_for(r"^command: USER ", mark=syslog.start, pid=pid)
    assert echoed.message == "command: USER \\x1b[2J\\x1b]0;owned\\x07root"
    assert [r for r in syslog.since(syslog.start, pid) if "\x1b" in r.message] == []
