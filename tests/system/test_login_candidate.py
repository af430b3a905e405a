"""The login process forked ahead: once the monitor has answered a USER that
may lead to a login it forks the next login process, which waits as root
for the identity to take. Seen from outside it holds nothing of the client
and never a password, it becomes the account's serving process at the
login, and it is gone (killed and reaped) whenever its attempt ends."""
import os
import re
import signal
import time

import pytest

from conftest import FIXTURE, PASSWORD, TIMEOUT, status_field
from test_daemon import children_of
from test_pam import UNIX_STACK, fixture_stack
from test_privsep import assert_dropped, serving_process, socket_inodes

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


def candidate_of(monitor, timeout=TIMEOUT):
    """The one waiting login process (the monitor forks it just after its
    answer, so it may appear a little after the 331)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = root_children(monitor)
        if found:
            assert len(found) == 1, f"more than one candidate: {found}"
            return found[0]
        time.sleep(0.005)
    raise AssertionError(f"no candidate among {children_of(monitor)}")


def gone(pid, timeout=TIMEOUT):
    """True once no process (not even a zombie) has the pid."""
    deadline = time.time() + timeout
    while os.path.exists(f"/proc/{pid}") and time.time() < deadline:
        time.sleep(0.005)
    return not os.path.exists(f"/proc/{pid}")


def no_candidate_for_a_while(monitor, seconds=0.3):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if root_children(monitor):
            return False
        time.sleep(0.01)
    return True


def descriptors(pid):
    return {int(fd): os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}


def unix_socket_types():
    """socket:[inode] -> the type of each Unix socket (2 datagram, 5 seqpacket)."""
    types = {}
    with open("/proc/net/unix") as table:
        next(table)
        for line in table:
            fields = line.split()
            types[f"socket:[{fields[6]}]"] = int(fields[4], 16)
    return types


@pytest.mark.parametrize("after_a_login", [False, True])
def test_candidate_holds_nothing_of_the_client_and_becomes_the_login(wharfd, syslog, after_a_login):
    c = wharfd().connect()
    monitor = c.child.pid
    if after_a_login:
        c.login("carol")
    serving = serving_process(monitor, 2004 if after_a_login else 65534)
    assert c.command("USER erin").code == 331
    candidate = candidate_of(monitor)
    assert status_field(candidate, "PPid") == [str(monitor)]
    fds = descriptors(candidate)
    assert {fds[0], fds[1], fds[2]} == {"/dev/null"}
    sockets = socket_inodes(candidate)
    types = unix_socket_types()
    # Its channel and its hand-over end, the log socket (a datagram one, of
    # the syslog fixture here), and nothing the monitor or the serving
    # process holds: not the control connection, not the old channel.
    assert sorted(types.get(s) for s in sockets) == [2, 5, 5], fds
    assert not sockets & socket_inodes(serving), fds
    assert not sockets & socket_inodes(monitor), fds
    assert os.readlink(f"/proc/{serving}/fd/0") not in sockets
    assert c.command(f"PASS {PASSWORD}").code == 230
    assert serving_process(monitor, 2006) == candidate
    assert_dropped(candidate, 2006, 2006, [2006])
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
    first = candidate_of(monitor)
    assert c.command("PASS wrong").raw == b"530 Login incorrect.\r\n"
    c.login("erin")
    serving = serving_process(monitor, 2006)
    assert serving != first and gone(first)
    assert_dropped(serving, 2006, 2006, [2006])
    assert c.command("PWD").text.startswith(f'"{HOME}/erin"')


def test_account_mapped_by_pam_is_the_one_taken(wharfd, etc_file):
    """PAM names another account during PASS: the process forked at USER
    takes that account's ids and groups (not carol's staff group) and home."""
    etc_file("pam.d/ftp", fixture_stack("secret=42 user=erin"))
    c = wharfd("-a", "pam").connect()
    monitor = c.child.pid
    assert c.command("USER carol").code == 331
    candidate = candidate_of(monitor)
    assert c.command("PASS 42").code == 230
    assert serving_process(monitor, 2006) == candidate
    assert_dropped(candidate, 2006, 2006, [2006])
    assert c.command("PWD").text.startswith(f'"{HOME}/erin"')


def test_candidate_killed_before_pass_leaves_the_login_to_a_fresh_fork(wharfd):
    c = wharfd().connect()
    monitor = c.child.pid
    assert c.command("USER carol").code == 331
    candidate = candidate_of(monitor)
    os.kill(candidate, signal.SIGKILL)
    assert gone(candidate), "reaped by the monitor"
    assert c.command(f"PASS {PASSWORD}").code == 230
    serving = serving_process(monitor, 2004)
    assert serving != candidate
    assert_dropped(serving, 2004, 2004, [2004, 2100])
    assert c.command("PWD").text.startswith(f'"{HOME}/carol"')


@pytest.mark.parametrize("step,reply,replaced", [
    ("USER erin", 331, True),         # another name: a new candidate
    ("USER bob", 331, False),         # refused (ftpusers): none
    ("USER nosuchaccount", 331, False),
    ("PASS wrong", 530, False),       # the attempt starts again with USER
])
def test_one_candidate_at_a_time_and_none_after_its_attempt(wharfd, step, reply, replaced):
    c = wharfd().connect()
    monitor = c.child.pid
    assert c.command("USER carol").code == 331
    first = candidate_of(monitor)
    assert c.command(step).code == reply
    assert gone(first), "killed and reaped while the session goes on"
    if replaced:
        assert candidate_of(monitor) != first
    else:
        assert no_candidate_for_a_while(monitor)


@pytest.mark.parametrize("ending,status", [
    ("QUIT", 0),
    ("close", None),         # the client goes away
    (signal.SIGTERM, 255),   # the monitor's own termination
    (signal.SIGKILL, None),  # no way out of its own: the candidate dies with it
])
def test_user_then_end_of_session_leaves_no_process(wharfd, ending, status):
    c = wharfd().connect()
    monitor = c.child.pid
    assert c.command("USER carol").code == 331
    candidate = candidate_of(monitor)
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
    assert gone(candidate) and gone(pre)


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
def test_no_password_in_a_later_candidates_memory(wharfd, etc_file, method):
    """The monitor read a wrong password and then the right one before it
    forks the candidate of the next USER: neither is in the memory it
    copied. The allocator writes its own pointers over the head of a freed
    buffer, so the wrong one is long and its tail is looked for."""
    if method == "pam":
        etc_file("pam.d/ftp", UNIX_STACK)
    c = wharfd("-a", method).connect()
    monitor = c.child.pid
    wrong = "Wr0ng-" + "".join(f"{i:02x}" for i in range(40)) + "-marker"
    assert c.command("USER carol").code == 331
    assert c.command(f"PASS {wrong}").code == 530
    c.login("carol")
    assert c.command("USER erin").code == 331
    candidate = candidate_of(monitor)
    pattern = re.compile(re.escape(wrong[-32:].encode()) + b"|" + re.escape(PASSWORD.encode()))
    found = [m.group() for region in readable_memory(candidate) for m in pattern.finditer(region)]
    assert found == []
