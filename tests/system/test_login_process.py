"""The login process: forked by the monitor once the password is checked,
it forgets the monitor's record of the account, takes its identity from
the go alone, and becomes the account's serving process. No process is
forked for a login before its password is checked, none holds a password
it has read, and none is left when a session ends."""
import os
import re
import signal
import time

import pytest

from conftest import FIXTURE, PASSWORD, TIMEOUT, status_field
from test_daemon import children_of
from test_pam import UNIX_STACK, fixture_stack
from test_privsep import assert_dropped, serving_process

HOME = os.path.join(FIXTURE, "home")


def root_children(monitor):
    found = []
    for pid, state in children_of(monitor):
        try:
            if state != "Z" and status_field(pid, "Uid")[0] == "0":
                found.append(pid)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return found


def gone(pid, timeout=TIMEOUT):
    """True once no process (not even a zombie) has the pid."""
    deadline = time.time() + timeout
    while os.path.exists(f"/proc/{pid}") and time.time() < deadline:
        time.sleep(0.005)
    return not os.path.exists(f"/proc/{pid}")


def no_root_child_for_a_while(monitor, seconds=0.3):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if root_children(monitor):
            return False
        time.sleep(0.01)
    return True


@pytest.mark.parametrize("after_a_login", [False, True])
def test_login_process_is_the_monitors_child_as_the_account(wharfd, after_a_login):
    c = wharfd().connect()
    monitor = c.child.pid
    if after_a_login:
        c.login("carol")
    before = serving_process(monitor, 2004 if after_a_login else 65534)
    c.login("erin")
    serving = serving_process(monitor, 2006)
    assert serving != before and gone(before)
    assert status_field(serving, "PPid") == [str(monitor)]
    assert_dropped(serving, 2006, 2006, [2006])
    assert c.command("PWD").text.startswith(f'"{HOME}/erin"')
    assert c.command("QUIT").code == 221
    assert c.wait_exit() == 0


@pytest.mark.parametrize("method", ["default", "pam"])
def test_wrong_password_then_another_account_logs_in_as_that_account(wharfd, etc_file, method):
    if method == "pam":
        etc_file("pam.d/ftp", UNIX_STACK)
    c = wharfd("-a", method).connect()
    monitor = c.child.pid
    assert c.command("USER carol").code == 331
    assert c.command("PASS wrong").raw == b"530 Login incorrect.\r\n"
    c.login("erin")
    serving = serving_process(monitor, 2006)
    assert_dropped(serving, 2006, 2006, [2006])
    assert c.command("PWD").text.startswith(f'"{HOME}/erin"')


def test_account_mapped_by_pam_is_the_one_taken(wharfd, etc_file):
    """PAM names another account during PASS: the login process takes that
    account's ids and groups (not carol's staff group) and home."""
    etc_file("pam.d/ftp", fixture_stack("secret=42 user=erin"))
    c = wharfd("-a", "pam").connect()
    monitor = c.child.pid
    assert c.command("USER carol").code == 331
    assert c.command("PASS 42").code == 230
    assert_dropped(serving_process(monitor, 2006), 2006, 2006, [2006])
    assert c.command("PWD").text.startswith(f'"{HOME}/erin"')


@pytest.mark.parametrize("steps", [
    ["USER carol"],
    ["USER carol", "USER erin"],
    ["USER bob"],                    # refused (ftpusers)
    ["USER nosuchaccount"],
    ["USER carol", "PASS wrong"],
])
def test_no_process_is_forked_for_a_login_before_its_password_is_checked(wharfd, steps):
    c = wharfd().connect()
    monitor = c.child.pid
    for step in steps:
        assert c.command(step).code in (331, 530)
    assert no_root_child_for_a_while(monitor)
    serving_process(monitor, 65534)  # the pre-login process still serves


@pytest.mark.parametrize("ending,status", [
    ("QUIT", 0),
    ("close", None),         # the client goes away
    (signal.SIGTERM, 255),   # the monitor's own termination
    (signal.SIGKILL, None),  # no way out of its own: the pre-login process dies with it
])
def test_user_then_end_of_session_leaves_no_process(wharfd, ending, status):
    c = wharfd().connect()
    monitor = c.child.pid
    assert c.command("USER carol").code == 331
    pre = serving_process(monitor, 65534)
    if ending == "QUIT":
        assert c.command("QUIT").code == 221
    elif ending == "close":
        c.close()
    else:
        os.kill(monitor, ending)
    code = c.wait_exit()
    if status is not None:
        assert code == status
    assert gone(pre) and root_children(monitor) == []


# A sanitizer build reserves terabytes of shadow and allocator space that
# no process ever writes; the memory worth searching is far smaller.
LARGEST_REGION = 256 << 20
CHUNK = 1 << 20


def readable_memory(pid):
    """The process's writable regions, in pieces that overlap by a little so
    that a text across a piece's end is still found."""
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if not fields[1].startswith("rw") or (len(fields) > 5 and fields[5].startswith("[v")):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if end - start > LARGEST_REGION:
                continue
            for at in range(start, end, CHUNK):
                try:
                    mem.seek(at)
                    yield mem.read(min(CHUNK + 256, end - at))
                except OSError:
                    continue


@pytest.mark.parametrize("method", ["default", "pam"])
def test_no_password_in_a_login_process_memory(wharfd, etc_file, method):
    """The monitor read a wrong password, carol's and erin's before it forks
    erin's login process: none of them is in the memory it copied. The
    allocator writes its own pointers over the head of a freed buffer, so
    the wrong one is long and its tail is looked for."""
    if method == "pam":
        etc_file("pam.d/ftp", UNIX_STACK)
    c = wharfd("-a", method).connect()
    monitor = c.child.pid
    wrong = "Wr0ng-" + "".join(f"{i:02x}" for i in range(40)) + "-marker"
    assert c.command("USER carol").code == 331
    assert c.command(f"PASS {wrong}").code == 530
    c.login("carol")
    c.login("erin")
    serving = serving_process(monitor, 2006)
    pattern = re.compile(re.escape(wrong[-32:].encode()) + b"|" + re.escape(PASSWORD.encode()))
    found = [m.group() for region in readable_memory(serving) for m in pattern.finditer(region)]
    assert found == []
