"""The daemon's pid file never writes through a name it did not make: a
link, a directory, a FIFO or another account's file at the path fails the
start and stays as it was, with whatever it leads to; root's own pid file of
an earlier run is replaced. At SIGTERM the listener removes the name only
while it still holds the file it wrote.

Each test runs in a network namespace of its own (test_daemon.py)."""
import os
import re
import signal
import stat
import time

import pytest

from conftest import TIMEOUT
from test_daemon import connect, daemons, in_network_namespace, listening_addresses  # noqa: F401 (fixture)

OTHER_UID = 2001   # alice in the fixture


def victim_file(directory):
    """A file of root's that nobody but root may read (a stand-in for /etc/shadow)."""
    path = os.path.join(directory, "victim")
    with open(path, "w") as f:
        f.write("root:$6$secret:19000:0:99999:7:::\n")
    os.chmod(path, 0o600)
    return path


def plant_symbolic_link(path, directory):
    victim = victim_file(directory)
    os.symlink(victim, path)
    return victim


def plant_hard_link(path, directory):
    victim = victim_file(directory)
    os.link(victim, path)
    return victim


def plant_directory(path, directory):
    os.mkdir(path, 0o755)
    open(os.path.join(path, "inside"), "w").close()
    return path


def plant_fifo(path, directory):
    os.mkfifo(path, 0o600)
    return path


def plant_file_of_another_user(path, directory):
    with open(path, "w") as f:
        f.write("alice's own words\n")
    os.chown(path, OTHER_UID, OTHER_UID)
    os.chmod(path, 0o640)
    return path


def kill_started_with(argument):
    """Kills the processes whose command line holds `argument` (daemons of
    this test that a fault let start, or left hanging on a FIFO)."""
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and argument.encode() in open(f"/proc/{entry}/cmdline", "rb").read().split(b"\0"):
                os.kill(int(entry), signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError):
            pass


def snapshot(path):
    """Everything a write through `path` could change: the entry itself and
    its contents (a link's target name, a directory's names, a file's bytes)."""
    found = os.lstat(path)
    if stat.S_ISLNK(found.st_mode):
        contents = os.readlink(path)
    elif stat.S_ISDIR(found.st_mode):
        contents = sorted(os.listdir(path))
    elif stat.S_ISREG(found.st_mode):
        contents = open(path, "rb").read()
    else:
        contents = None
    return (stat.filemode(found.st_mode), found.st_uid, found.st_gid, found.st_ino, found.st_nlink, contents)


PLANTED = [
    ("symbolic link", plant_symbolic_link, "it is a symbolic link"),
    ("hard link", plant_hard_link, "it has 2 links"),
    ("directory", plant_directory, "it is a directory"),
    ("fifo", plant_fifo, "it is not a regular file"),
    ("another user's file", plant_file_of_another_user, f"it belongs to uid {OTHER_UID}"),
]


@pytest.mark.parametrize("plant, reason", [row[1:] for row in PLANTED], ids=[row[0] for row in PLANTED])
def test_a_planted_path_fails_the_start_and_stays_as_it_was(plant, reason, daemons, tmp_path, syslog):
    pid_file = str(tmp_path / "wharfd.pid")
    victim = plant(pid_file, str(tmp_path))
    before = (snapshot(pid_file), snapshot(victim))

    def body():
        mark = syslog.mark()
        daemon = daemons("--port=2210", pid_file=pid_file)
        message = f"won't replace pid file {pid_file}: {reason}"
        assert (daemon.started_status, daemon.stderr, daemon.stdout) == (1, f"wharfd: {message}\n", "")
        assert syslog.wait_for(rf"^{re.escape(message)}$", mark=mark).priority == "err"
        assert listening_addresses() == []

    try:
        in_network_namespace(body)
    finally:
        kill_started_with(f"--pidfile={pid_file}")
    assert (snapshot(pid_file), snapshot(victim)) == before
    # Nothing left beside it either (the new file is made under a fresh name).
    assert sorted(os.listdir(tmp_path)) == sorted({"wharfd.pid", os.path.basename(victim)})


def test_an_earlier_runs_pid_file_is_replaced(daemons, tmp_path):
    pid_file = tmp_path / "wharfd.pid"
    pid_file.write_text("99999\n")
    os.chmod(pid_file, 0o600)

    def body():
        daemon = daemons(pid_file=str(pid_file))
        assert daemon.started_status == 0, daemon.stderr
        listener = daemon.find_listener()
        assert pid_file.read_text() == f"{listener}\n"
        assert stat.S_IMODE(os.stat(pid_file).st_mode) == 0o644
        assert connect("127.0.0.1").greeting.code == 220
        assert sorted(os.listdir(tmp_path)) == ["wharfd.pid"]

    in_network_namespace(body)


def keep(pid_file, directory):
    """Leaves the written pid file where it is."""
    return None


def put_a_link_in_its_place(pid_file, directory):
    victim = victim_file(directory)
    os.unlink(pid_file)
    os.symlink(victim, pid_file)
    return victim


def put_another_file_in_its_place(pid_file, directory):
    other = os.path.join(directory, "other")
    with open(other, "w") as f:
        f.write("12345\n")
    os.rename(other, pid_file)
    return pid_file


@pytest.mark.parametrize("change", [keep, put_a_link_in_its_place, put_another_file_in_its_place],
                         ids=["kept", "replaced by a link", "replaced by another file"])
def test_sigterm_removes_only_the_file_it_wrote(change, daemons, tmp_path, syslog):
    pid_file = str(tmp_path / "wharfd.pid")

    def body():
        daemon = daemons(pid_file=pid_file)
        listener = daemon.find_listener()
        victim = change(pid_file, str(tmp_path))
        before = (snapshot(pid_file), snapshot(victim)) if victim else None
        mark = syslog.mark()
        os.kill(listener, signal.SIGTERM)
        syslog.wait_for(r"^got signal Terminated: the listener stops", mark=mark, pid=listener)
        deadline = time.time() + TIMEOUT
        while os.path.exists(f"/proc/{listener}") and time.time() < deadline:
            time.sleep(0.05)
        assert not os.path.exists(f"/proc/{listener}")
        if victim is None:
            assert not os.path.lexists(pid_file)
        else:
            assert (snapshot(pid_file), snapshot(victim)) == before
            syslog.wait_for(rf"^pid file {re.escape(pid_file)} is no longer the one written: left alone$",
                            mark=mark, pid=listener)

    in_network_namespace(body)
