"""Privilege separation as the kernel shows it: the process that reads the
control connection is never root. Before a login it is `nobody` in an empty
root; after one it has the account's ids and groups, and neither it nor the
lister child can regain anything. The monitor (the process the super-server
or daemon started) stays root and holds no descriptor of the connection."""
import os
import signal
import socket
import time

import pytest

from conftest import FIXTURE, PASSWORD, TIMEOUT, status_field
from test_daemon import children_of, connect, sessions_of, daemons, in_network_namespace, wait_listening  # noqa: F401
from test_pam import UNIX_STACK
from test_wtmp import WTMP, records_since

HOME = os.path.join(FIXTURE, "home")
ANON = os.path.join(FIXTURE, "srv", "ftp")
NOBODY = 65534


def serving_process(monitor, uid, timeout=TIMEOUT):
    """The monitor's child that serves as `uid` (the one before it may still
    be handing over)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        for pid, state in children_of(monitor):
            try:
                if state != "Z" and int(status_field(pid, "Uid")[0]) == uid:
                    return pid
            except (FileNotFoundError, ProcessLookupError):
                pass
        time.sleep(0.01)
    raise AssertionError(f"no child of {monitor} runs as {uid}: {children_of(monitor)}")


def socket_inodes(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if target.startswith("socket:"):
            inodes.add(target)
    return inodes


def assert_dropped(pid, uid, gid, groups):
    assert status_field(pid, "Uid") == [str(uid)] * 4
    assert status_field(pid, "Gid") == [str(gid)] * 4
    assert sorted(status_field(pid, "Groups")) == sorted(str(g) for g in groups)
    assert status_field(pid, "CapPrm") == ["0000000000000000"]
    assert status_field(pid, "CapEff") == ["0000000000000000"]
    assert status_field(pid, "NoNewPrivs") == ["1"]
    assert status_field(pid, "Seccomp") == ["2"]


def assert_monitor_holds_no_connection(monitor, serving):
    assert status_field(monitor, "Uid") == ["0"] * 4
    connection = os.readlink(f"/proc/{serving}/fd/0")
    assert connection.startswith("socket:")
    assert connection not in socket_inodes(monitor)


def assert_empty_root(pid):
    """An empty directory of root's that nobody else may write."""
    root = f"/proc/{pid}/root"
    assert os.listdir(root) == []
    status = os.stat(root)
    assert status.st_uid == 0 and status.st_mode & 0o222 == 0, oct(status.st_mode)


# (user, password, uid, gid, groups, root the process sees)
LOGINS = [
    ("carol", PASSWORD, 2004, 2004, [2004, 2100], "/"),
    ("alice", PASSWORD, 2001, 2001, [2001], f"{HOME}/alice"),   # listed in ftpchroot
    ("ftp", "guest@", 2003, 2003, [2003], ANON),
]


def check_session(control, monitor, user, password, uid, gid, groups, root):
    pre = serving_process(monitor, NOBODY)
    assert_dropped(pre, NOBODY, NOBODY, [NOBODY])
    assert_empty_root(pre)
    assert_monitor_holds_no_connection(monitor, pre)
    assert control.command(f"USER {user}").code == 331
    assert control.command(f"PASS {password}").code == 230
    post = serving_process(monitor, uid)
    assert post != pre
    assert_dropped(post, uid, gid, groups)
    assert os.readlink(f"/proc/{post}/root") == root
    assert_monitor_holds_no_connection(monitor, post)
    assert control.command("PWD").code == 257


@pytest.mark.parametrize("method", ["default", "pam"])
@pytest.mark.parametrize("user,password,uid,gid,groups,root", LOGINS)
def test_serving_process_under_a_super_server(wharfd, etc_file, method, user, password, uid, gid, groups, root):
    if method == "pam":
        etc_file("pam.d/ftp", "auth sufficient pam_ftp.so\n" + UNIX_STACK)
    c = wharfd("-a", method).connect()
    check_session(c, c.child.pid, user, password, uid, gid, groups, root)
    c.command("QUIT")
    assert c.wait_exit() == 0


@pytest.mark.parametrize("user,password,uid,gid,groups,root", LOGINS)
def test_serving_process_under_the_daemon(daemons, tmp_path, user, password, uid, gid, groups, root):
    def body():
        daemon = daemons(pid_file=str(tmp_path / "wharfd.pid"))
        listener = daemon.find_listener()
        wait_listening()
        c = connect("127.0.0.1")
        deadline = time.time() + TIMEOUT
        while not sessions_of(listener) and time.time() < deadline:
            time.sleep(0.01)
        [(monitor, _)] = sessions_of(listener)
        check_session(c, monitor, user, password, uid, gid, groups, root)
        c.command("QUIT")
    in_network_namespace(body)


def test_lister_child_has_the_login_identity(wharfd):
    """A LIST whose client does not read: the lister child stalls on its
    pipe and can be looked at."""
    c = wharfd().connect()
    c.login("carol")
    serving = serving_process(c.child.pid, 2004)
    reply = c.command("EPSV")
    port = int(reply.text.split("|||")[1].rstrip("|)"))
    data = socket.socket()
    data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    data.settimeout(TIMEOUT)
    data.connect(("127.0.0.1", port))
    c.send("LIST -R /usr\r\n")
    assert c.reply().code == 150
    lister = serving_process(serving, 2004)
    assert_dropped(lister, 2004, 2004, [2004, 2100])
    assert os.readlink(f"/proc/{lister}/root") == "/"
    data.close()


def test_change_of_user_gets_a_process_of_the_new_account(wharfd):
    mark = os.path.getsize(WTMP)
    c = wharfd().connect()
    c.login("carol")
    first = serving_process(c.child.pid, 2004)
    c.login("erin")
    second = serving_process(c.child.pid, 2006)
    assert_dropped(second, 2006, 2006, [2006])
    deadline = time.time() + TIMEOUT
    while os.path.exists(f"/proc/{first}") and time.time() < deadline:
        time.sleep(0.01)
    assert not os.path.exists(f"/proc/{first}")
    c.command("QUIT")
    assert c.wait_exit() == 0
    records = [(r["type"], r["user"]) for r in records_since(mark) if r["pid"] == c.child.pid]
    assert records == [(7, "carol"), (8, ""), (7, "erin"), (8, "")]


def test_killed_serving_process_is_logged_out_by_the_monitor(wharfd):
    mark = os.path.getsize(WTMP)
    c = wharfd().connect()
    c.login("carol")
    os.kill(serving_process(c.child.pid, 2004), signal.SIGKILL)
    assert c.wait_exit() == 255
    records = [(r["type"], r["user"]) for r in records_since(mark) if r["pid"] == c.child.pid]
    assert records == [(7, "carol"), (8, "")]


def test_unprivileged_user_option(wharfd, syslog):
    c = wharfd("--unprivileged-user=daemon").connect()
    pre = serving_process(c.child.pid, 1)
    assert_dropped(pre, 1, 1, [1])
    c.command("QUIT")
    missing = wharfd("--unprivileged-user=nosuch").connect(greeting=False)
    assert missing.read_all() == b""
    assert missing.wait_exit() == 1
    r = syslog.wait_for(r"^unprivileged account nosuch: no such account$", mark=syslog.start,
                        pid=missing.child.pid)
    assert r.priority == "err"


def mapped_read_only_file_kib(pid):
    """Resident KiB of the process's unchanged read-only file mappings (its
    code and constant data: no page of them is the process's own)."""
    total, region = 0, None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if not fields[0].endswith(":"):  # a region's first line: range, perms, offset, dev, inode, path
                path = fields[5] if len(fields) > 5 else ""
                region = {"rss": 0} if fields[1][1] == "-" and path.startswith("/") else None
            elif region is not None and fields[0] == "Rss:":
                region["rss"] = int(fields[1])
            elif region is not None and fields[0] == "Anonymous:" and fields[1] == "0":
                total += region["rss"]
    return total


def test_idle_monitor_gives_back_its_code_pages_and_still_logs_out(wharfd):
    mark = os.path.getsize(WTMP)
    c = wharfd().connect()
    monitor = c.child.pid
    before = mapped_read_only_file_kib(monitor)
    assert before > 512
    for user in ("carol", "erin"):
        c.login(user)
        serving_process(monitor, 2004 if user == "carol" else 2006)
        # The monitor lets go once the session has been quiet for a moment;
        # what it runs from then on (its wait) comes back, a few pages.
        deadline = time.time() + TIMEOUT
        while mapped_read_only_file_kib(monitor) > before // 4 and time.time() < deadline:
            time.sleep(0.01)
        assert mapped_read_only_file_kib(monitor) <= before // 4, (user, before)
    assert c.command("QUIT").code == 221
    assert c.wait_exit() == 0
    records = [(r["type"], r["user"]) for r in records_since(mark) if r["pid"] == monitor]
    assert records == [(7, "carol"), (8, ""), (7, "erin"), (8, "")]
