"""The interoperability matrix: real clients (curl, lftp, wget, Python's
ftplib, tnftp, ncftp, busybox) log in, list, download, upload, append, resume, rename,
delete and make and remove directories, over IPv4 and IPv6, in passive and
active mode, against a server started the super-server way (the harness's
launcher) and against `wharfd -D` in a private network namespace.

The four servers are shared by every case; each case works in a directory
of its own. The servers run with -d, so the commands each client sent can be
read back from the log: a passive case must have used PASV or EPSV only, an
active one PORT, EPRT or LPRT only, and a resumed transfer must really have
restarted (REST, or APPE for an upload). The run writes the matrix to
$WHARFD_BUILD/interop-matrix.md (or to $WHARFD_INTEROP_MATRIX).
"""
import datetime
import os
import re
import shutil
import socket

import pytest

from conftest import BUILD, PASSWORD
from interop_support import (CLIENTS, UTC, Case, MatrixRecorder, NamespaceDaemon, NamespaceLauncher,
                             check_status, run_client, truncate)
from transfer_support import CAROL_HOME, CAROL_UID, put_file, wait_until

OPERATIONS = ["anonymous login", "named login", "listing", "download", "upload", "append",
              "resume download", "resume upload", "rename", "delete", "make directory", "remove directory"]
STARTS = ["super-server", "daemon"]
FAMILIES = ["IPv4", "IPv6"]
MODES = ["passive", "active"]
COLUMNS = [(s, f, m) for s in STARTS for f in FAMILIES for m in MODES]
DATA_OPERATIONS = {"anonymous login", "listing", "download", "upload", "append", "resume download",
                   "resume upload"}

# Every byte value, CR LF pairs and bare line ends: an image-type transfer
# must carry them unchanged.
PAYLOAD = (bytes(range(256)) + b"line\r\nbare\nCR\r") * 1000
HELLO = b"Hello from the anonymous area\n"
PARTIAL = 100000
AREA = os.path.join(CAROL_HOME, "interop")
LISTING = "interop-listing"


def chown_tree(path):
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            os.chown(os.path.join(root, name), CAROL_UID, CAROL_UID)
    os.chown(path, CAROL_UID, CAROL_UID)


def minute(when):
    return when.replace(second=0, microsecond=0)


@pytest.fixture(scope="module")
def listing_dir():
    """A directory whose listing every client must read right: an old file
    (listed with its year), recent ones (listed with a time), a name with a
    space, a size beyond 32 bits (a sparse file) and a directory."""
    path = os.path.join(CAROL_HOME, LISTING)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(os.path.join(path, "subdir"))
    now = datetime.datetime.now(UTC)
    expected = {
        "alpha.txt": (1234, datetime.datetime(2023, 3, 4, 5, 6, 7, tzinfo=UTC)),
        "recent file.txt": (42, minute(now - datetime.timedelta(hours=2)).replace(second=30)),
        "big.bin": (3000000000, minute(now - datetime.timedelta(days=40))),
    }
    for name, (size, when) in expected.items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(b"x" * min(size, 4096))
            f.truncate(size)
        os.utime(os.path.join(path, name), (when.timestamp(), when.timestamp()))
    chown_tree(path)
    expected["subdir"] = (None, None)
    return expected


@pytest.fixture(scope="module")
def recorder(request):
    path = os.environ.get("WHARFD_INTEROP_MATRIX") or os.path.join(BUILD, "interop-matrix.md")
    plugin = MatrixRecorder(path, OPERATIONS, COLUMNS, CLIENTS)
    request.config.pluginmanager.register(plugin, "interop-matrix")
    return plugin


@pytest.fixture(scope="module")
def targets(recorder, tmp_path_factory):
    """The four servers, each as (start, family) -> Target."""
    saved_tz = os.environ.get("TZ")
    os.environ["TZ"] = "UTC"         # listings and MDTM in the clients' zone
    shutil.rmtree(AREA, ignore_errors=True)
    os.makedirs(AREA)
    chown_tree(AREA)
    launcher = NamespaceLauncher(["-d"])
    daemon = NamespaceDaemon(["-d"], str(tmp_path_factory.mktemp("daemon") / "wharfd.pid"))
    found = {(start, family): server.target(family) for start, server in
             (("super-server", launcher), ("daemon", daemon)) for family in FAMILIES}
    yield found
    daemon.stop()
    launcher.stop()
    if saved_tz is None:
        os.environ.pop("TZ")
    else:
        os.environ["TZ"] = saved_tz


_barriers = iter(range(1, 1 << 30))


def commands_since(syslog, mark):
    """The command lines the servers logged since `mark`. A line of our own
    sent to /dev/log after the client has exited arrives behind everything
    the sessions logged, so nothing is missed."""
    token = f"interop barrier {next(_barriers)}"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.sendto(f"<191>Jan  1 00:00:00 interop[1]: {token}".encode(), "/dev/log")
    sock.close()
    syslog.wait_for(re.escape(token), mark=mark)
    return [r.message[len("command: "):] for r in syslog.since(mark) if r.message.startswith("command: ")]


def cases():
    for client in CLIENTS:
        for operation in OPERATIONS:
            if not client.supports(operation):
                continue
            for start, family, mode in COLUMNS:
                if mode not in client.modes or family not in client.families:
                    continue
                yield pytest.param(client, operation, start, family, mode,
                                   id=f"{client.name}-{operation.replace(' ', '_')}-{start}-{family}-{mode}")


def server_file(case, name):
    return os.path.join(CAROL_HOME, case.remote(name))


def put_remote(case, name, data):
    return put_file(server_file(case, name), data)


def check_listing(views, expected):
    for view in views:
        names = set(view.entries)
        if view.complete:
            assert names == set(expected), (view.how, view)
        else:
            assert names == {n for n, (size, _) in expected.items() if size is not None}, (view.how, view)
        for name, entry in view.entries.items():
            size, when = expected[name]
            if entry.is_dir is not None:
                assert entry.is_dir == (size is None), (view.how, entry)
            if size is None:
                continue
            if entry.size is not None:
                assert entry.size == size, (view.how, entry)
            if entry.when is not None:
                assert entry.when == truncate(when, entry.precision), (view.how, entry, when)


@pytest.mark.parametrize("client,operation,start,family,mode", cases())
def test_client_operation(client, operation, start, family, mode, targets, listing_dir, syslog, tmp_path,
                          request):
    request.node.user_properties.append(("interop", dict(client=client.name, operation=operation, start=start,
                                                         family=family, mode=mode)))
    name = request.node.callspec.id
    remote_dir = f"interop/{name}"
    os.makedirs(os.path.join(CAROL_HOME, remote_dir))
    os.chown(os.path.join(CAROL_HOME, remote_dir), CAROL_UID, CAROL_UID)
    put_remote_marker = put_file(os.path.join(CAROL_HOME, remote_dir, "marker.txt"), b"marker\n")
    case = Case(targets[(start, family)], client, mode == "passive", remote_dir, str(tmp_path))
    mark = syslog.mark()

    if operation == "anonymous login":
        client.anonymous(case, "pub/hello.txt", case.local("hello.txt"))
        assert open(case.local("hello.txt"), "rb").read() == HELLO
    elif operation == "named login":
        assert client.login(case, "wrong-password") is False
        names = client.login(case, PASSWORD)
        assert names and "marker.txt" in names, names
    elif operation == "listing":
        check_listing(client.listing(case, LISTING), listing_dir)
    elif operation == "download":
        put_remote(case, "payload.bin", PAYLOAD)
        client.download(case, "payload.bin", case.local("payload.bin"))
        assert open(case.local("payload.bin"), "rb").read() == PAYLOAD
    elif operation == "upload":
        open(case.local("upload.bin"), "wb").write(PAYLOAD)
        client.upload(case, case.local("upload.bin"), "upload.bin")
        assert open(server_file(case, "upload.bin"), "rb").read() == PAYLOAD
    elif operation == "append":
        put_remote(case, "log.bin", PAYLOAD[:PARTIAL])
        open(case.local("log.bin"), "wb").write(PAYLOAD[PARTIAL:])
        client.append(case, case.local("log.bin"), "log.bin")
        assert open(server_file(case, "log.bin"), "rb").read() == PAYLOAD
    elif operation == "resume download":
        put_remote(case, "payload.bin", PAYLOAD)
        open(case.local("payload.bin"), "wb").write(PAYLOAD[:PARTIAL])      # what a broken download left
        client.resume_download(case, "payload.bin", case.local("payload.bin"))
        assert open(case.local("payload.bin"), "rb").read() == PAYLOAD
    elif operation == "resume upload":
        put_remote(case, "part.bin", PAYLOAD[:PARTIAL])                     # what a broken upload left
        open(case.local("part.bin"), "wb").write(PAYLOAD)
        client.resume_upload(case, case.local("part.bin"), "part.bin")
        assert open(server_file(case, "part.bin"), "rb").read() == PAYLOAD
    elif operation == "rename":
        put_remote(case, "before.txt", b"renamed\n")
        client.rename(case, "before.txt", "after.txt")
        assert not os.path.exists(server_file(case, "before.txt"))
        assert open(server_file(case, "after.txt"), "rb").read() == b"renamed\n"
    elif operation == "delete":
        put_remote(case, "doomed.txt", b"doomed\n")
        client.delete(case, "doomed.txt")
        assert not os.path.exists(server_file(case, "doomed.txt"))
        assert os.path.exists(put_remote_marker)
    elif operation == "make directory":
        open(case.local("inside.txt"), "wb").write(b"inside\n")
        reported = client.make_directory(case, "newdir", case.local("inside.txt"))
        made = server_file(case, "newdir")
        assert reported in (None, made), reported
        assert os.path.isdir(made)
        assert os.stat(made).st_uid == CAROL_UID
    elif operation == "remove directory":
        os.mkdir(server_file(case, "emptydir"))
        os.chown(server_file(case, "emptydir"), CAROL_UID, CAROL_UID)
        client.remove_directory(case, "emptydir")
        assert not os.path.exists(server_file(case, "emptydir"))

    commands = commands_since(syslog, mark)
    users = {line for line in commands if line.startswith("USER ")}
    assert users == ({"USER anonymous"} if operation == "anonymous login" else {"USER carol"}), commands
    verbs = [line.split(" ", 1)[0].upper() for line in commands]
    used = sorted({v for v in verbs if v in ("PASV", "EPSV", "LPSV", "PORT", "EPRT", "LPRT")})
    wrong = {"passive": {"PORT", "EPRT", "LPRT"}, "active": {"PASV", "EPSV", "LPSV"}}[mode]
    assert not wrong & set(used), (mode, commands)
    if operation in DATA_OPERATIONS:
        assert used, commands
    if operation == "resume download":
        assert f"REST {PARTIAL}" in commands, commands
    if operation == "resume upload":
        assert f"REST {PARTIAL}" in commands or "APPE part.bin" in commands or \
            f"APPE {case.remote('part.bin')}" in commands, commands
    request.node.user_properties.append(("interop_commands", "/".join(used)))


def open_by_anyone(path):
    """Whether some process still has `path` open."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                    return True
            except OSError:
                pass
    return False


@pytest.mark.parametrize("direction", ["download", "upload"])
def test_curl_resumes_a_transfer_it_broke_off(direction, targets, tmp_path):
    # A real break, not a prepared partial file: curl gives up after a
    # second at a limited rate, and a second run carries on from what the
    # first left behind (REST for a download, SIZE then APPE for an upload).
    case = Case(targets[("super-server", "IPv4")], CLIENTS[0], True, f"interop/broken-{direction}", str(tmp_path))
    os.makedirs(server_file(case, ""))
    os.chown(server_file(case, ""), CAROL_UID, CAROL_UID)
    data = PAYLOAD * 60
    url = f"ftp://carol:{PASSWORD}@127.0.0.1:{case.target.port}/{case.remote('big.bin')}"
    if direction == "download":
        put_remote(case, "big.bin", data)
        transfer = ["-o", case.local("big.bin"), url]
        partial = case.local("big.bin")
    else:
        open(case.local("big.bin"), "wb").write(data)
        transfer = ["-T", case.local("big.bin"), url]
        partial = server_file(case, "big.bin")
    broken = run_client(["curl", "-sS", "--limit-rate", "500K", "--max-time", "1", *transfer], case)
    assert broken.returncode == 28, broken          # operation timed out
    # The server keeps what arrived; wait until its session has let go.
    assert wait_until(lambda: not open_by_anyone(partial))
    kept = os.path.getsize(partial)
    assert 0 < kept < len(data), kept
    check_status(run_client(["curl", "-sS", "--max-time", "20", "-C", "-", *transfer], case))
    assert open(partial, "rb").read() == data
