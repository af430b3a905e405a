"""USER and PASS as a client sees them: both reply modes, anonymous and
change-root logins, the set-up of a login and the failure delays."""
import os
import time

import pytest

from conftest import FIXTURE, PASSWORD

HOME = os.path.join(FIXTURE, "home")
ANON = os.path.join(FIXTURE, "srv", "ftp")


@pytest.mark.parametrize("user", ["alice", "carol", "erin"])
def test_accounts_log_in_with_sha512_yescrypt_and_empty_shell(wharfd, user):
    c = wharfd().connect()
    assert c.command(f"USER {user}").raw == f"331 Password required for {user}.\r\n".encode()
    r = c.command(f"PASS {PASSWORD}")
    assert r.raw == f"230 User {user} logged in.\r\n".encode()


def test_wrong_password_is_refused(wharfd):
    c = wharfd().connect()
    c.command("USER carol")
    assert c.command("PASS wrong").raw == b"530 Login incorrect.\r\n"
    assert c.command("PWD").code == 530
