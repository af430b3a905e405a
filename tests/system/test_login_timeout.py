"""--login-timeout: a connection that has not logged in within the limit gets
a 421 line and ends (status 1, a log line), whatever it is doing then: silent
from the start, silent after USER, trickling a line that never ends, after a
failed PASS (which does not restart the count), stuck in the handshake after
AUTH TLS. A completed login lifts the limit. In daemon mode the ended
connection frees its --max-sessions slot.
"""
import socket
import time

import pytest

from conftest import PASSWORD, TIMEOUT, Control
from robust_support import in_network_namespace
from test_daemon import connect, daemons, wait_listening  # noqa: F401  (daemons is a fixture)
from test_tls import certificate  # noqa: F401

LIMIT = 2
TIMED_OUT = b"421 Login timeout (2 seconds): closing control connection.\r\n"


def trickle(control, text, until):
    """Sends `text` a byte at a time, 0.2 s apart, until the server ends."""
    for byte in text:
        if time.time() > until:
            return
        try:
            control.send(bytes([byte]))
        except OSError:
            return
        time.sleep(0.2)


@pytest.mark.parametrize("behaviour", ["silent", "user-then-silent", "trickling", "failed-pass", "tls-handshake"])
def test_a_connection_not_logged_in_in_time_gets_421_and_ends(wharfd, certificate, syslog, behaviour):
    control = wharfd("-l", f"--login-timeout={LIMIT}", *certificate["args"]).connect()
    greeted = time.time()
    if behaviour == "user-then-silent":
        assert control.command("USER carol").code == 331
    elif behaviour == "trickling":
        trickle(control, b"USER carol" + b"x" * 40, greeted + LIMIT + 1)
    elif behaviour == "failed-pass":
        time.sleep(1.2)  # a count restarted by the failure would end past the bound below
        assert control.command("USER carol").code == 331
        assert control.command("PASS wrong").code == 530
    elif behaviour == "tls-handshake":
        assert control.command("AUTH TLS").code == 234  # and then no ClientHello
    received = control.read_all()
    waited = time.time() - greeted
    assert control.wait_exit() == 1
    # Under TLS the line has no channel yet: the connection just ends.
    assert received == (b"" if behaviour == "tls-handshake" else TIMED_OUT)
    assert LIMIT - 0.1 < waited < LIMIT + 1
    syslog.wait_for(rf"^User (unknown|carol) login timed out after {LIMIT} seconds$", mark=syslog.start,
                    pid=control.child.pid)


def test_a_login_in_time_lifts_the_limit(wharfd):
    control = wharfd(f"--login-timeout={LIMIT}").connect()
    control.login("carol")
    time.sleep(LIMIT + 0.5)
    assert control.command("NOOP").code == 200
    assert control.command("QUIT").code == 221
    assert control.wait_exit() == 0


def test_a_connection_that_never_logs_in_frees_its_session_slot(daemons, tmp_path):
    def body():
        daemons("--max-sessions=1", f"--login-timeout={LIMIT}", pid_file=str(tmp_path / "login.pid"))
        wait_listening()
        idle = connect("127.0.0.1")
        assert idle.greeting.code == 220
        refused = connect("127.0.0.1")
        assert refused.greeting.code == 421 and refused.read_all() == b""
        assert idle.read_all() == TIMED_OUT
        deadline = time.time() + TIMEOUT
        while True:  # the listener reaps the ended session
            late = connect("127.0.0.1")
            if late.greeting.code == 220 or time.time() > deadline:
                break
            time.sleep(0.05)
        assert late.greeting.code == 220
        late.login("carol", PASSWORD)
        assert late.command("QUIT").code == 221

    in_network_namespace(body)
