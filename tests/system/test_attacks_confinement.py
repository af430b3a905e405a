"""The commands that write cannot reach out of a changed root: STOR, APPE,
STOU, MKD, RMD, DELE, RNFR/RNTO and SITE CHMOD with "..", absolute paths,
symbolic links planted inside and "~user" patterns, aimed at a directory
outside that anybody may write. It must come out of the session as it went
in. (Reading and listing escapes: test_login_identity.py and
test_filecmd_confinement.py.)"""
import os
import shutil

import pytest

from conftest import FIXTURE, PASSWORD
from transfer_support import passive

TARGET = os.path.join(FIXTURE, "home", "carol", "escape-target")
CLIMB = "../" * 12


@pytest.fixture
def target():
    """A world-writable directory outside both confined areas: a file, an
    empty directory, and a directory with a file."""
    shutil.rmtree(TARGET, ignore_errors=True)
    os.makedirs(os.path.join(TARGET, "empty-dir"))
    os.makedirs(os.path.join(TARGET, "full-dir"))
    for path, mode in (("victim", 0o600), ("full-dir/keep", 0o666)):
        with open(os.path.join(TARGET, path), "w") as f:
            f.write("outside\n")
        os.chmod(os.path.join(TARGET, path), mode)
    for directory in ("", "empty-dir", "full-dir"):
        os.chmod(os.path.join(TARGET, directory), 0o777)
    os.chmod(os.path.join(TARGET, "victim"), 0o666)
    yield TARGET
    shutil.rmtree(TARGET, ignore_errors=True)


def snapshot(top):
    state = {}
    for directory, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            content = open(path, "rb").read() if os.path.isfile(path) else None
            state[os.path.relpath(path, top)] = (st.st_mode, st.st_size, st.st_mtime_ns, content)
    return state


@pytest.fixture
def planted():
    """Links in the writable directory of each confined login pointing out."""
    made = []
    for writable in (os.path.join(FIXTURE, "home", "alice"), os.path.join(FIXTURE, "srv", "ftp", "incoming")):
        for name, link in (("abs", TARGET), ("up", CLIMB + TARGET.lstrip("/")),
                           ("victim-abs", TARGET + "/victim"), ("victim-up", CLIMB + TARGET.lstrip("/") + "/victim")):
            path = os.path.join(writable, name)
            os.symlink(link, path)
            made.append(path)
        mine = os.path.join(writable, "mine")
        with open(mine, "w") as f:
            f.write("inside\n")
        made.append(mine)
    yield
    for path in made:
        if os.path.lexists(path):
            os.unlink(path)


def attempts():
    """Command sequences aimed at the target; each must fail."""
    ways = ["abs", "up", CLIMB + TARGET.lstrip("/"), TARGET, "~carol/escape-target",
            "~/" + CLIMB + TARGET.lstrip("/"), "~" + CLIMB + TARGET.lstrip("/")]
    sequences = []
    for way in ways:
        sequences += [
            [f"STOR {way}/new"], [f"APPE {way}/victim"], [f"STOU {way}/victim"], [f"STOR {way}/victim"],
            [f"MKD {way}/made"], [f"RMD {way}/empty-dir"], [f"DELE {way}/victim"], [f"DELE {way}/full-dir"],
            [f"SITE CHMOD 600 {way}/victim"], [f"SITE CHMOD 700 {way}"],
            [f"RNFR {way}/victim", "RNTO taken"], ["RNFR mine", f"RNTO {way}/planted"],
            [f"RNFR {way}/full-dir", "RNTO taken-dir"],
        ]
    sequences += [["STOR victim-abs"], ["APPE victim-up"], ["STOR victim-up"], ["SITE CHMOD 600 victim-abs"],
                  ["SITE CHMOD 600 victim-up"]]
    return sequences


# These act on the planted links themselves, inside: they may succeed.
ON_THE_LINKS = [["DELE abs"], ["RNFR mine", "RNTO victim-abs"], ["RNFR victim-up", "RNTO up"]]


def final_reply(control, line):
    """The last reply of one command; a transfer that starts gets a byte."""
    if line.split()[0] in ("STOR", "APPE", "STOU"):
        sock = passive(control)
        control.send(line + "\r\n")
        reply = control.reply()
        if reply.code == 150:
            sock.sendall(b"escaped\n")
            sock.close()
            return control.reply()
        sock.close()
        return reply
    return control.command(line)


@pytest.mark.parametrize("user,password,start", [("ftp", "guest@", "/incoming"), ("alice", PASSWORD, "/")])
def test_writes_stay_inside_the_changed_root(wharfd, target, planted, user, password, start):
    before = snapshot(target)
    control = wharfd().connect()
    control.login(user, password)
    assert control.command(f"CWD {start}").code == 250
    assert control.command("TYPE I").code == 200
    accepted = []
    for sequence in attempts():
        for line in sequence:
            reply = final_reply(control, line)
            if line.startswith("RNFR mine"):
                assert reply.code == 350, reply
            elif reply.code < 400:
                accepted.append((line, reply.raw))
        assert control.command("NOOP").code == 200
    assert accepted == []
    for sequence in ON_THE_LINKS:
        for line in sequence:
            final_reply(control, line)
    assert control.command("NOOP").code == 200
    assert snapshot(target) == before
