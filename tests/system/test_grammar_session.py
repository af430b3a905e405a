"""The command interpreter after login: path expansion of a leading tilde,
the life of the REST offset and the RNFR name, FEAT and OPTS, and the debug
log of an anonymous session."""
import os

import pytest

from conftest import FIXTURE
from transfer_support import CAROL_HOME, login_in, passive, put_file, read_to_end, work_area


@pytest.fixture
def area(request):
    return work_area("grammar-" + request.node.name[:30])


def retrieve_bytes(control, name, before=()):
    """RETR over a fresh passive connection; `before` are sent between EPSV
    and RETR (EPSV itself would clear a REST offset)."""
    data = passive(control)
    for line in before:
        control.command(line)
    first = control.command(f"RETR {name}")
    assert first.code == 150, first
    got = read_to_end(data)
    assert control.reply().code == 226
    return got


def test_tilde_expands_for_a_logged_in_user(wharfd, area):
    put_file(os.path.join(area, "f.txt"), b"12345")
    control = login_in(wharfd(), area, "I")
    assert control.command("CWD ~").code == 250
    assert control.command("PWD").text == f'"{CAROL_HOME}" is current directory.'
    name = os.path.basename(area)
    assert control.command(f"SIZE ~/{name}/f.txt").raw == b"213 5\r\n"
    assert control.command("SIZE ~carol/" + name + "/f.txt").raw == b"213 5\r\n"
    # No such user: the pattern stays as typed and names nothing.
    assert control.command("SIZE ~nosuchuser/f.txt").code == 550


def test_tilde_is_not_expanded_without_login(control):
    assert control.command("CWD ~").raw == b"530 Please login with USER and PASS.\r\n"


def test_rest_offset_reaches_the_next_transfer_only(wharfd, area):
    put_file(os.path.join(area, "f.bin"), bytes(range(200)))
    control = login_in(wharfd(), area, "I")
    assert retrieve_bytes(control, "f.bin", ["REST 100"]) == bytes(range(100, 200))
    assert retrieve_bytes(control, "f.bin") == bytes(range(200))
    assert retrieve_bytes(control, "f.bin", ["REST 100", "NOOP"]) == bytes(range(200))
    assert retrieve_bytes(control, "f.bin", ["REST 50", "TYPE I"]) == bytes(range(200))
    # Any command in between clears it, a passive command too.
    control.command("REST 50")
    assert retrieve_bytes(control, "f.bin") == bytes(range(200))


def test_rename_name_lives_until_the_next_command(wharfd, area):
    put_file(os.path.join(area, "a"), b"a")
    control = login_in(wharfd(), area, "I")
    assert control.command("RNFR a").raw == b"350 File exists, ready for destination name\r\n"
    assert control.command("RNTO b").raw == b"250 RNTO command successful.\r\n"
    assert os.path.exists(os.path.join(area, "b"))
    for between in ("NOOP", "REST 5"):
        assert control.command("RNFR b").code == 350
        assert control.command(between).code in (200, 350)
        assert control.command("RNTO c").raw == b"503 Bad sequence of commands.\r\n"
    assert control.command("RNTO c").raw == b"503 Bad sequence of commands.\r\n"
    assert not os.path.exists(os.path.join(area, "c"))


def test_feat_and_opts(wharfd, area):
    control = login_in(wharfd(), area, None)
    assert control.command("FEAT").raw == (
        b"211- Supported extensions:\r\n MDTM\r\n SIZE\r\n REST STREAM\r\n EPRT\r\n EPSV\r\n"
        b" LPRT\r\n LPSV\r\n211 End\r\n")
    assert control.command("FEAT x").raw == b"501 Not accepting arguments.\r\n"
    assert control.command("OPTS").raw == b"501 Must have an argument.\r\n"
    assert control.command("OPTS UTF8 ON").raw == b"501 No options are available.\r\n"


def test_anonymous_password_is_logged_in_debug_mode(wharfd, syslog):
    control = wharfd("-d").connect()
    assert control.command("USER anonymous").code == 331
    assert control.command("PASS guest@example.org").code == 230
    # USER anonymous made the session a guest one: its PASS is shown.
    syslog.wait_for(r"^command: PASS guest@example.org$", mark=syslog.start, pid=control.child.pid)


def test_an_exhausting_tilde_pattern_is_answered_at_once(wharfd, area):
    import time
    control = login_in(wharfd(), area, None)
    start = time.monotonic()
    assert control.command("SIZE ~" + "{a,b}" * 40).raw == b"550 not found\r\n"
    assert time.monotonic() - start < 2
    assert control.command("NOOP").code == 200
