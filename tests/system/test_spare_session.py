"""The spare session of daemon mode: the listener keeps one monitor forked
ahead, whose pre-login process has dropped to the unprivileged account in
the empty root before any client comes. A client must not be able to tell:
the spare is no session for the limits or the log, the session it becomes
greets, logs and records wtmp as before, and a spare that dies or a
listener that stops leaves nothing behind.
"""
import os
import signal
import socket

import pytest

from conftest import PASSWORD, TIMEOUT, Control, status_field
from robust_support import alive, wait_until
from test_daemon import (children_of, connect, daemons, in_network_namespace, sessions_of,  # noqa: F401
                         wait_for_spare, wait_listening)
from test_privsep import NOBODY, assert_dropped, assert_empty_root
from test_wtmp import records_since, wtmp_mark  # noqa: F401


def pre_login_of(spare):
    [(pre, _)] = children_of(spare)
    return pre


def started(daemons, tmp_path, *args):
    daemon = daemons("-l", *args, pid_file=str(tmp_path / "wharfd.pid"))
    listener = daemon.find_listener()
    wait_listening()
    return listener


def test_the_spare_waits_confined_and_is_no_session(daemons, tmp_path, syslog):
    def body():
        listener = started(daemons, tmp_path, "--max-sessions=1")
        spare = wait_for_spare(listener)
        pre = pre_login_of(spare)
        assert status_field(spare, "Uid") == ["0"] * 4
        assert_dropped(pre, NOBODY, NOBODY, [NOBODY])
        assert_empty_root(pre)
        assert os.readlink(f"/proc/{pre}/fd/0") == "/dev/null"      # no client yet
        assert syslog.since(syslog.start, spare) == [] and syslog.since(syslog.start, pre) == []

        mark = syslog.mark()
        first = connect("127.0.0.1")
        assert first.greeting.code == 220
        # The waiting processes serve the client: no new fork on its way.
        assert syslog.wait_for(r"^connection from ", mark=mark).pid == spare
        assert os.readlink(f"/proc/{pre}/fd/0").startswith("socket:")
        next_spare = wait_for_spare(listener)
        assert next_spare != spare

        # The limit counts the session, not the spare, and a refused
        # connection does not use the spare up.
        refused = socket.create_connection(("127.0.0.1", 21), timeout=TIMEOUT)
        assert Control(refused, None).read_all() == b"421 Too many sessions (at most 1); try again later.\r\n"
        syslog.wait_for(r"^refused connection from 127\.0\.0\.1: 1 sessions running, the limit is 1$",
                        mark=mark, pid=listener)
        assert wait_for_spare(listener) == next_spare
        assert sessions_of(listener) == [(spare, "S")]

        assert first.command("QUIT").code == 221
        first.read_all()
        assert wait_until(lambda: sessions_of(listener) == [])
        mark = syslog.mark()
        again = connect("127.0.0.1")
        assert again.greeting.code == 220
        assert syslog.wait_for(r"^connection from ", mark=mark).pid == next_spare
        assert again.command("QUIT").code == 221

    in_network_namespace(body)


def test_a_session_from_a_spare_greets_and_records_as_one_started_for_its_client(
        wharfd, daemons, etc_file, tmp_path, syslog, wtmp_mark):
    # Several lines of the greeting together are more than one message
    # between the processes can hold.
    etc_file("ftpwelcome", "Welcome\n\n" + ("w" * 1500 + "\n") * 6)
    expected_greeting = wharfd().connect().greeting.raw

    def body():
        listener = started(daemons, tmp_path)
        spare = wait_for_spare(listener)
        control = connect("127.0.0.1")
        assert control.greeting.raw == expected_greeting
        assert control.command("USER carol").code == 331
        assert control.command(f"PASS {PASSWORD}").code == 230
        assert control.command("QUIT").code == 221
        control.read_all()
        assert wait_until(lambda: not alive(spare))
        # Login and logout under the pid that was the spare's.
        login = records_since(wtmp_mark)
        assert [(r["type"], r["pid"], r["line"], r["user"]) for r in login] == [
            (7, spare, f"ftp{spare}", "carol"), (8, spare, f"ftp{spare}", "")]
        assert login[0]["host"] in ("localhost", "::ffff:127.0.0.1")

        etc_file("nologin", "down for maintenance\n" + ("n" * 2000 + "\n") * 3)
        expected_refusal = wharfd().connect(greeting=False).read_all()
        assert expected_refusal.endswith(b"530 System not available.\r\n")
        # A spare forked before the file appeared reads it when its client comes.
        refused = wait_for_spare(listener)
        sock = socket.create_connection(("127.0.0.1", 21), timeout=TIMEOUT)
        assert Control(sock, None).read_all() == expected_refusal
        assert wait_until(lambda: not alive(refused))
        assert records_since(wtmp_mark)[2:] == []

    in_network_namespace(body)


def test_a_stopped_listener_leaves_no_spare_behind(daemons, tmp_path, syslog):
    def body():
        listener = started(daemons, tmp_path)
        served = connect("127.0.0.1")
        spare = wait_for_spare(listener)
        pre = pre_login_of(spare)
        mark = syslog.mark()
        os.kill(listener, signal.SIGTERM)
        syslog.wait_for(r"^got signal Terminated: the listener stops, 1 sessions go on$", mark=mark, pid=listener)
        assert wait_until(lambda: not alive(listener) and not alive(spare) and not alive(pre)), \
            [(p, alive(p)) for p in (listener, spare, pre)]
        assert syslog.since(mark, spare) == [] and syslog.since(mark, pre) == []
        # The session that was running goes on.
        assert served.command("NOOP").code == 200
        assert served.command("QUIT").code == 221

    in_network_namespace(body)


@pytest.mark.parametrize("victim", ["monitor", "pre-login process"])
def test_a_spare_that_dies_is_replaced_quietly(daemons, tmp_path, syslog, victim):
    def body():
        listener = started(daemons, tmp_path)
        for _ in range(2):
            # The second round kills a spare as soon as it is there: the
            # replacement waits a little then, but a client does not.
            spare = wait_for_spare(listener)
            pre = pre_login_of(spare)
            mark = syslog.mark()
            os.kill(spare if victim == "monitor" else pre, signal.SIGKILL)
            assert wait_until(lambda: not alive(spare) and not alive(pre))
            control = connect("127.0.0.1")
            assert control.greeting.code == 220
            record = syslog.wait_for(r"^connection from ", mark=mark)
            assert record.pid not in (spare, pre)
            assert control.command("QUIT").code == 221
            control.read_all()
            # Nothing in the log tells of the spare that died.
            assert [r.message for r in syslog.since(mark) if r.pid != record.pid] == []
            assert [r.message for r in syslog.since(mark, record.pid)][0].startswith("connection from ")
            assert wait_until(lambda: sessions_of(listener) == [])
        # The listener keeps a spare ready after all this.
        replacement = wait_for_spare(listener)
        assert alive(replacement) and replacement not in (spare, pre)

    in_network_namespace(body)
