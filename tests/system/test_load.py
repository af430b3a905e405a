"""The daemon under load: 200 sessions at once, each logged in and moving
random files both ways and listing them, every byte checked afterwards; and
1,000 sessions one after the other. The listener must come out of both as it
went in: the same descriptors, no children, the same resident memory."""
import os
import random
import shutil
import socket
import threading
import time

import pytest

from conftest import FIXTURE, PASSWORD, refusing_port
from robust_support import (Client, DaemonUnderTest, connect, descriptors, in_network_namespace,
                            listener_descriptors, memory_bound, network_namespace, resident_kib, run_threads,
                            servers_in_namespace, sessions_of, sha)
from test_wtmp import WTMP, records_since
from transfer_support import put_file, work_area

ALICE_UID = 2001
ALICE_HOME = os.path.join(FIXTURE, "home", "alice")
SESSIONS = 200
OPERATIONS = 10
FILES = 40
# A listener that keeps a few bytes per connection would grow past this
# over the 1,000 sessions below; page-granular noise stays inside it.
RSS_SLACK_KIB = 64


@pytest.fixture(scope="module")
def load_areas():
    """The same random files for carol (ordinary login, absolute paths) and
    alice (changed root: the area is /load for her)."""
    rng = random.Random(2024)
    files = {f"f{i:02d}.bin": rng.randbytes(rng.choice([0, 1, 100, 4096, 65536, 300000, 1048576 + 7]))
             for i in range(FILES)}
    carol = work_area("load")
    alice = os.path.join(ALICE_HOME, "load")
    shutil.rmtree(alice, ignore_errors=True)
    os.makedirs(alice)
    os.chown(alice, ALICE_UID, ALICE_UID)
    for name, data in files.items():
        put_file(os.path.join(carol, name), data)
        put_file(os.path.join(alice, name), data)
        os.chown(os.path.join(alice, name), ALICE_UID, ALICE_UID)
    yield {"carol": (carol, carol), "alice": (alice, "/load")}, files
    shutil.rmtree(carol, ignore_errors=True)
    shutil.rmtree(alice, ignore_errors=True)


def listener_state(pid):
    return listener_descriptors(pid), resident_kib(pid)


def one_session(i, areas, files, connect_lock, logged_in, stored, observed):
    """Logs in, waits until every session is logged in, then does a random
    mix of RETR, STOR, LIST and NLST, checking what comes back."""
    rng = random.Random(i)
    user = "alice" if i % 4 == 0 else "carol"
    on_disk, seen_as = areas[user]
    host = "::1" if i % 3 == 0 else "127.0.0.1"
    # One handshake at a time: 200 SYNs at once would overflow the listen
    # queue of 32 into SYN cookies, which loses connections on any server.
    try:
        with connect_lock:
            control = connect(host, timeout=60)
        control.login(user, PASSWORD)
        assert control.command(f"CWD {seen_as}").code == 250
        assert control.command("TYPE I").code == 200
    except BaseException:
        logged_in.abort()      # the others need not wait for this one
        raise
    logged_in.wait(120)
    assert observed["go"].wait(120)
    client = Client(control, active=(i % 5 == 0))
    for op in range(OPERATIONS):
        kind = rng.choice(["RETR", "RETR", "STOR", "LIST", "NLST"])
        if kind == "RETR":
            name = rng.choice(sorted(files))
            data, final = client.fetch(f"RETR {name}")
            assert final.code == 226, final
            assert sha(data) == sha(files[name]), (i, name, len(data))
        elif kind == "STOR":
            name = f"up-{i:03d}-{op}.bin"
            data = rng.randbytes(rng.choice([0, 10, 70000, 500000]))
            final = client.put(f"STOR {name}", data)
            assert final.code == 226, final
            stored[(on_disk, name)] = sha(data)
        else:
            data, final = client.fetch(kind)
            assert final.code == 226, final
            names = {line.split()[-1] for line in data.decode().splitlines() if line and not line.startswith("total ")}
            assert set(files) <= names, (kind, sorted(set(files) - names))
    assert control.command("QUIT").code == 221
    control.read_all()
    control.close()


@pytest.mark.slow
def test_two_hundred_sessions_at_once(tmp_path, load_areas):
    areas, files = load_areas
    wtmp_mark = os.path.getsize(WTMP)

    def body():
        daemon = DaemonUnderTest(tmp_path)
        try:
            namespace = network_namespace()
            # One session first, so that whatever the listener sets up on its
            # first connection is in place before the count.
            warm = connect()
            warm.command("QUIT")
            warm.read_all()
            assert daemon.quiet()
            fds_before, rss_before = listener_state(daemon.listener)

            connect_lock = threading.Lock()
            logged_in = threading.Barrier(SESSIONS + 1)
            stored = {}
            observed = {"go": threading.Event()}

            def count_when_all_logged_in():
                try:
                    logged_in.wait(120)
                    observed["sessions"] = len(sessions_of(daemon.listener))
                finally:
                    observed["go"].set()

            threading.Thread(target=count_when_all_logged_in, daemon=True).start()
            started = time.time()
            failures = run_threads(SESSIONS, lambda i: one_session(i, areas, files, connect_lock, logged_in,
                                                                   stored, observed), timeout=150)
            spent = time.time() - started
            assert failures == [], failures[:5]
            assert observed.get("sessions") == SESSIONS
            assert daemon.quiet(), "sessions left behind"
            assert servers_in_namespace(namespace) == [daemon.listener]
            fds_after, rss_after = listener_state(daemon.listener)
            return stored, spent, (fds_before, rss_before), (fds_after, rss_after)
        finally:
            daemon.stop()

    stored, spent, before, after = in_network_namespace(body)
    # Every stored file is whole; none of the originals changed.
    for (directory, name), digest in stored.items():
        with open(os.path.join(directory, name), "rb") as f:
            assert sha(f.read()) == digest, name
    for directory, _ in areas.values():
        for name, data in files.items():
            with open(os.path.join(directory, name), "rb") as f:
                assert sha(f.read()) == sha(data), name
    assert after[0] == before[0]
    assert memory_bound(after[1] - before[1], RSS_SLACK_KIB), (before[1], after[1])
    # Each session wrote its login and logout record, whole, under contention.
    records = records_since(wtmp_mark)
    assert sorted(r["type"] for r in records) == [7] * SESSIONS + [8] * SESSIONS
    print(f"{SESSIONS} sessions x {OPERATIONS} operations in {spent:.1f} s; "
          f"listener RSS {before[1]} -> {after[1]} KiB, {len(after[0])} descriptors")


def open_and_close(i):
    """One short session; the client leaves in one of three ways."""
    control = connect("::1" if i % 2 else "127.0.0.1")
    way = i % 3
    if way == 0:
        assert control.command("QUIT").code == 221
    elif way == 1:
        control.login("ftp", "load@")
        control.sock.shutdown(1)       # end of input: "You could at least say goodbye."
    if way != 2:                       # way 2: gone right after the greeting
        control.read_all()
    control.close()


@pytest.mark.slow
def test_a_thousand_sessions_in_a_row(tmp_path):
    def body():
        daemon = DaemonUnderTest(tmp_path)
        try:
            namespace = network_namespace()
            for i in range(20):
                open_and_close(i)
            assert daemon.quiet()
            fds_before, rss_before = listener_state(daemon.listener)
            started = time.time()
            for i in range(1000):
                open_and_close(i)
            spent = time.time() - started
            assert daemon.quiet()
            assert servers_in_namespace(namespace) == [daemon.listener]
            fds_after, rss_after = listener_state(daemon.listener)
            return spent, (fds_before, rss_before), (fds_after, rss_after)
        finally:
            daemon.stop()

    spent, before, after = in_network_namespace(body)
    assert after[0] == before[0]
    assert memory_bound(after[1] - before[1], RSS_SLACK_KIB), (before[1], after[1])
    print(f"1000 sessions in {spent:.1f} s; listener RSS {before[1]} -> {after[1]} KiB")


def test_a_long_session_keeps_its_descriptors_and_memory(wharfd, load_areas):
    """Hundreds of transfers, listings and failures in one session: after
    the first round it holds the same descriptors and no more memory."""
    areas, files = load_areas
    directory = areas["carol"][0]
    control = wharfd().connect()
    control.login("carol", PASSWORD)
    assert control.command(f"CWD {directory}").code == 250
    assert control.command("TYPE I").code == 200
    pid = control.child.pid
    rng = random.Random(3)
    names = sorted(files)
    refusing = refusing_port()
    closed_port = refusing.getsockname()[1]     # nothing listens there

    def round_of_work(n):
        client = Client(control, active=(n % 2 == 1))
        name = rng.choice(names)
        data, final = client.fetch(f"RETR {name}")
        assert final.code == 226 and sha(data) == sha(files[name])
        assert client.put(f"STOR long-{n % 5}.bin", files[name]).code == 226
        for listing in ("LIST", "NLST", "LIST -R", "NLST *.bin"):
            assert client.fetch(listing)[1].code == 226
        # Failures on every path: a passive listener left unused, a missing
        # file, a refused destination (its EPRT closes that listener), a
        # lister error.
        assert control.command("EPSV").code == 229
        assert control.command("RETR missing").code == 550
        assert control.command(f"EPRT |1|127.0.0.1|{closed_port}|").code == 200
        assert control.command(f"RETR {name}").code == 425
        assert control.command("STAT nonexistent").code == 211
        assert control.command("SIZE missing").code == 550
        assert control.command("REST 5").code == 350
        assert control.command("NOOP").code == 200

    for n in range(10):
        round_of_work(n)
    fds_before, rss_before = descriptors(pid), resident_kib(pid)
    for n in range(10, 160):
        round_of_work(n)
    fds_after, rss_after = descriptors(pid), resident_kib(pid)
    assert fds_after == fds_before
    assert memory_bound(rss_after - rss_before, RSS_SLACK_KIB), (rss_before, rss_after)
