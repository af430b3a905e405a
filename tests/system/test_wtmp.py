"""Login accounting as the administrator sees it: the records that logins and
logouts leave in /var/log/wtmp (glibc's 384-byte utmp records)."""
import fcntl
import os
import struct
import time

import pytest

from conftest import PASSWORD

WTMP = "/var/log/wtmp"
RECORD = struct.Struct("<hxxi32s4s32s256shhiii16s20s")
assert RECORD.size == 384


def records_since(offset):
    data = open(WTMP, "rb").read()[offset:]
    assert len(data) % RECORD.size == 0, len(data)
    result = []
    for i in range(0, len(data), RECORD.size):
        (kind, pid, line, ut_id, user, host, e1, e2, sess, sec, usec, addr, reserved) = \
            RECORD.unpack_from(data, i)
        assert ut_id == b"\0" * 4 and (e1, e2, sess) == (0, 0, 0)
        assert addr == b"\0" * 16 and reserved == b"\0" * 20
        result.append(dict(type=kind, pid=pid, line=line.rstrip(b"\0").decode(),
                           user=user.rstrip(b"\0").decode(), host=host.rstrip(b"\0").decode(),
                           time=sec + usec / 1e6, raw_user=user))
    return result


@pytest.fixture
def wtmp_mark():
    return os.path.getsize(WTMP)


def assert_login_pair(records, pid, user):
    assert [(r["type"], r["pid"], r["line"], r["user"], r["host"]) for r in records] == [
        (7, pid, f"ftp{pid}", user, "localhost"),
        (8, pid, f"ftp{pid}", "", ""),
    ]
    assert records[0]["time"] <= records[1]["time"] <= time.time() + 1
    assert records[0]["time"] > time.time() - 60


@pytest.mark.parametrize("user,password,name", [
    ("carol", PASSWORD, "carol"),
    ("alice", PASSWORD, "alice"),       # change of root: the logout still lands
    ("anonymous", "x@y", "ftp"),
])
def test_login_and_quit_leave_a_pair(wharfd, wtmp_mark, user, password, name):
    c = wharfd().connect()
    c.login(user, password)
    assert records_since(wtmp_mark)[0]["type"] == 7   # written at login, not at the end
    c.command("QUIT")
    assert c.wait_exit() == 0
    assert_login_pair(records_since(wtmp_mark), c.child.pid, name)


def test_login_over_ipv6_records_the_host_name(wharfd, wtmp_mark):
    c = wharfd(host="::1").connect()
    c.login("carol")
    c.command("QUIT")
    c.wait_exit()
    assert_login_pair(records_since(wtmp_mark), c.child.pid, "carol")


def test_user_while_logged_in_writes_the_logout(wharfd, wtmp_mark):
    c = wharfd().connect()
    c.login("carol")
    c.command("USER erin")
    c.command(f"PASS {PASSWORD}")
    c.command("QUIT")
    c.wait_exit()
    records = records_since(wtmp_mark)
    assert [(r["type"], r["user"]) for r in records] == [(7, "carol"), (8, ""), (7, "erin"), (8, "")]


def test_failed_logins_write_nothing(wharfd, wtmp_mark):
    c = wharfd().connect()
    for user in ("carol", "nosuch", "bob"):
        c.command(f"USER {user}")
        assert c.command("PASS wrong").code == 530
    c.command("QUIT")
    c.wait_exit()
    assert records_since(wtmp_mark) == []


def test_setup_failure_still_leaves_the_pair(wharfd, etc_file, wtmp_mark):
    etc_file("ftpchroot", "dave\n")
    c = wharfd().connect()
    c.command("USER dave")
    assert c.command(f"PASS {PASSWORD}").code == 550
    c.command("NOOP")   # the logout record follows the reply
    assert_login_pair(records_since(wtmp_mark), c.child.pid, "dave")


def test_long_names_fill_the_field_without_terminator(wharfd, etc_file, wtmp_mark):
    name = "k" * 40
    passwd = open("/etc/passwd").read()
    shadow = open("/etc/shadow").read()
    sha = shadow.split("alice:")[1].split(":")[0]
    etc_file("passwd", passwd + f"{name}:x:2004:2004::/:/bin/sh\n")
    etc_file("shadow", shadow + f"{name}:{sha}:19000:0:99999:7:::\n", 0o640)
    c = wharfd().connect()
    c.login(name)
    assert records_since(wtmp_mark)[0]["raw_user"] == b"k" * 32


def test_without_wtmp_login_works_and_no_file_appears(wharfd):
    saved = open(WTMP, "rb").read()
    os.unlink(WTMP)
    try:
        c = wharfd().connect()
        c.login("carol")
        c.command("QUIT")
        assert c.wait_exit() == 0
        assert not os.path.exists(WTMP)
    finally:
        with open(WTMP, "wb") as f:
            f.write(saved)
        os.chmod(WTMP, 0o664)


def test_locked_file_is_written_after_waiting_a_second(wharfd, wtmp_mark):
    c = wharfd().connect()
    with open(WTMP, "ab") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        c.command("USER carol")
        start = time.time()
        assert c.command(f"PASS {PASSWORD}").code == 230
        waited = time.time() - start
    # About a second's wait, then the record is written without the lock.
    assert 0.9 <= waited < 3
    assert [r["type"] for r in records_since(wtmp_mark)] == [7]


def test_a_briefly_held_lock_costs_no_more_than_its_holding(wharfd, wtmp_mark):
    import threading
    c = wharfd().connect()
    c.command("USER carol")
    with open(WTMP, "ab") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        # Let go 50 ms after the PASS went out, as a session appending its
        # own record would (only far sooner).
        release = threading.Timer(0.05, fcntl.flock, (holder, fcntl.LOCK_UN))
        start = time.time()
        c.send(f"PASS {PASSWORD}\r\n")
        release.start()
        assert c.reply().code == 230
        waited = time.time() - start
        release.join()
    assert waited < 0.5
    assert [r["type"] for r in records_since(wtmp_mark)] == [7]
