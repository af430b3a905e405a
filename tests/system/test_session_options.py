"""The session options: the passive port range and announced address, the
data-connection stall limit, the anonymous write modes and the transfer log,
and the usage errors for bad option values.
"""
import ftplib
import io
import os
import re
import shutil
import socket
import subprocess
import time

import pytest

from conftest import FIXTURE, PASSWORD, TIMEOUT, WHARFD, Control, run_wharfd
from launcher import Launcher
from transfer_support import (CAROL_HOME, login_in, passive, put_file, read_to_end, retrieve,
                              send_urgent, store, wait_until, work_area)

ANON = os.path.join(FIXTURE, "srv", "ftp")
INCOMING = os.path.join(ANON, "incoming")
FTP_UID = 2003


# ---------------------------------------------------------------- option values

BAD_VALUES = [
    (["-a", "pma"], "bad value for -a"),
    (["-t", "10s"], "bad value for -t"),
    (["-t", "-1"], "bad value for -t"),
    (["-T", "x"], "bad value for -T"),
    (["-u", "9"], "bad value for -u"),
    (["--passive-ports=60000"], "bad value for --passive-ports"),
    (["--passive-ports=60010-60000"], "bad value for --passive-ports"),
    (["--passive-address=203.0.113.300"], "bad value for --passive-address"),
    (["--data-timeout=1.5"], "bad value for --data-timeout"),
    (["--anonymous-write=read"], "bad value for --anonymous-write"),
]


@pytest.mark.parametrize("args,message", BAD_VALUES)
def test_bad_option_values_are_usage_errors(args, message):
    result = run_wharfd(*args)
    assert result.returncode == 64
    assert result.stderr.decode().startswith(f"wharfd: {message}")
    assert b"Try `wharfd --help'" in result.stderr


# ---------------------------------------------------------------- passive ports

def free_port_range(count, host="127.0.0.1"):
    """The first of `count` consecutive ports that are free right now."""
    for base in range(42000, 60000, count):
        socks = []
        try:
            for port in range(base, base + count):
                s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
                socks.append(s)
                s.bind((host, port))
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise AssertionError("no free port range")


def passive_port(reply):
    """The port a 227, 228 or 229 reply announces, and its address bytes."""
    if reply.code == 229:
        return int(re.search(r"\(\|\|\|(\d+)\|\)", reply.text).group(1)), None
    numbers = [int(n) for n in re.search(r"\(([\d,]+)\)", reply.text).group(1).split(",")]
    if reply.code == 227:
        return numbers[4] * 256 + numbers[5], numbers[:4]
    return numbers[-2] * 256 + numbers[-1], numbers[2:2 + numbers[1]]


def logged_in(server, user="carol"):
    control = server.connect()
    control.login(user)
    return control


def test_passive_address_is_announced_by_pasv_and_lpsv(wharfd, tmp_path):
    server = wharfd("--passive-address=203.0.113.5")
    control = logged_in(server)
    for command, code, announced in (("PASV", 227, [203, 0, 113, 5]), ("LPSV", 228, [203, 0, 113, 5]),
                                     ("EPSV", 229, None)):
        reply = control.command(command)
        assert reply.code == code, reply
        port, address = passive_port(reply)
        assert address == announced
        # The listener is ours, on the address the client reached.
        probe = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        probe.close()
    assert re.fullmatch(r"Entering Passive Mode \(203,0,113,5,\d+,\d+\)", control.command("PASV").text)
    # A client behind the NAT uses the address it reached (ftplib does by
    # default): the transfer works.
    put_file(os.path.join(CAROL_HOME, "nat.txt"), b"through the NAT\n")
    server.serve_in_background()
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", server.port, timeout=TIMEOUT)
        ftp.login("carol", PASSWORD)
        ftp.set_pasv(True)
        out = io.BytesIO()
        assert ftp.retrbinary("RETR nat.txt", out.write).startswith("226")
        assert out.getvalue() == b"through the NAT\n"
    os.unlink(os.path.join(CAROL_HOME, "nat.txt"))


def test_passive_address_on_ipv6_connections(wharfd):
    # A native IPv6 connection announces its own IPv6 address: no IPv4
    # address can stand in the long IPv6 form.
    control = logged_in(wharfd("--passive-address=203.0.113.5", host="::1"))
    reply = control.command("PASV")
    assert reply.code == 228
    assert passive_port(reply)[1] == [0] * 15 + [1]
    assert passive_port(control.command("LPSV"))[1] == [0] * 15 + [1]
    # An IPv4-mapped connection is an IPv4 client: it gets the NAT address.
    launcher = Launcher("::", 0, [WHARFD, "--passive-address=203.0.113.5"])
    try:
        sock = socket.create_connection(("127.0.0.1", launcher.port), timeout=TIMEOUT)
        mapped = Control(sock, launcher.accept_one(TIMEOUT))
        assert mapped.reply().code == 220
        mapped.login("carol")
        reply = mapped.command("PASV")
        assert reply.code == 227 and passive_port(reply)[1] == [203, 0, 113, 5]
        mapped.close()
        mapped.child.wait(TIMEOUT)
    finally:
        launcher.close()


def test_passive_ports_stay_in_the_range_and_run_out(wharfd):
    low = free_port_range(3)
    server = wharfd(f"--passive-ports={low}-{low + 2}")
    sessions = [logged_in(server) for _ in range(4)]
    held = set()
    # Three sessions each hold a listener: three different ports of the range.
    for control, command in zip(sessions, ("PASV", "EPSV", "LPSV")):
        reply = control.command(command)
        assert reply.code in (227, 228, 229), reply
        held.add(passive_port(reply)[0])
    assert held == {low, low + 1, low + 2}
    reply = sessions[3].command("EPSV")
    assert (reply.code, reply.text) == (425, "Can't open passive connection: Address already in use.")
    assert sessions[3].command("NOOP").code == 200
    # A replaced listener frees its port for the next session.
    assert sessions[0].command("PORT 127,0,0,1,4,1").code == 200
    reply = sessions[3].command("PASV")
    assert reply.code == 227 and low <= passive_port(reply)[0] <= low + 2


def test_passive_range_transfers_and_keeps_the_peer_check(wharfd):
    low = free_port_range(2)
    server = wharfd(f"--passive-ports={low}-{low + 1}")
    put_file(os.path.join(CAROL_HOME, "range.bin"), b"r" * 5000)
    control = logged_in(server)
    assert control.command("TYPE I").code == 200
    # Port after port, including ports whose last connection lingers in
    # TIME_WAIT: every transfer finds a listener.
    for _ in range(6):
        first, data, last = retrieve(control, "range.bin")
        assert first.code == 150 and data == b"r" * 5000 and last.code == 226
    port, _ = passive_port(control.command("EPSV"))
    assert low <= port <= low + 1
    thief = socket.socket()
    thief.settimeout(TIMEOUT)
    thief.bind(("127.0.0.2", 0))
    thief.connect(("127.0.0.1", port))
    control.send("RETR range.bin\r\n")
    assert control.reply().raw == b"425 Can't open data connection.\r\n"
    assert thief.recv(10) == b""
    thief.close()
    os.unlink(os.path.join(CAROL_HOME, "range.bin"))


def test_curl_and_lftp_through_a_passive_range(wharfd, tmp_path):
    low = free_port_range(2)
    server = wharfd(f"--passive-ports={low}-{low + 1}", "--passive-address=127.0.0.1").serve_in_background()
    put_file(os.path.join(CAROL_HOME, "clients.txt"), b"for the clients\n")
    url = f"ftp://carol:{PASSWORD}@127.0.0.1:{server.port}/clients.txt"
    # curl follows the PASV address (--ftp-skip-pasv-ip off), so it must be right.
    curl = subprocess.run(["timeout", "30", "curl", "-sS", "--max-time", "20", "--disable-epsv",
                           "--no-ftp-skip-pasv-ip", url], capture_output=True, timeout=40)
    assert curl.returncode == 0, curl.stderr
    assert curl.stdout == b"for the clients\n"
    script = (f"set ftp:ssl-allow no; set ftp:prefer-epsv no; set net:max-retries 1; set net:timeout 10; "
              f"set cmd:fail-exit yes; open -u carol,{PASSWORD} -p {server.port} 127.0.0.1; "
              f"lcd {tmp_path}; get clients.txt")
    lftp = subprocess.run(["timeout", "40", "lftp", "-c", script], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=50)
    assert lftp.returncode == 0, lftp.stderr
    assert (tmp_path / "clients.txt").read_bytes() == b"for the clients\n"
    os.unlink(os.path.join(CAROL_HOME, "clients.txt"))


# ---------------------------------------------------------------- stalled transfers

# Larger than everything the kernel buffers between a server that writes and
# a client that reads nothing (4 MiB send buffer at most), and small enough
# for the mapped copies (-d) to serve it.
STALL_SIZE = 8_000_000


@pytest.fixture
def stall_area():
    path = work_area("stall")
    put_file(os.path.join(path, "big"), (b"x" * 99 + b"\n") * (STALL_SIZE // 100))
    put_file(os.path.join(path, "small"), b"small\n")
    yield path
    shutil.rmtree(path)


def timed_reply(control):
    start = time.monotonic()
    reply = control.reply()
    return reply, time.monotonic() - start


def assert_session_goes_on(control):
    assert control.command("NOOP").code == 200
    assert control.command("TYPE I").code == 200
    first, data, last = retrieve(control, "small")
    assert (first.code, data, last.code) == (150, b"small\n", 226)


# (type, debug): debug makes files up to 8 MiB go out from a mapping.
DOWNLOAD_PATHS = {
    "sendfile": ("I", False),
    "ascii-blocks": ("A", False),
    "mapped-image": ("I", True),
    "mapped-ascii": ("A", True),
}


@pytest.mark.slow
@pytest.mark.parametrize("path", sorted(DOWNLOAD_PATHS))
def test_stalled_download_ends_with_426(wharfd, stall_area, path):
    type_, debug = DOWNLOAD_PATHS[path]
    server = wharfd("--data-timeout=1", *(["-d"] if debug else []))
    control = login_in(server, stall_area, type_)
    sock = passive(control, receive_buffer=4096)
    control.send("RETR big\r\n")
    assert control.reply().code == 150
    reply, waited = timed_reply(control)
    assert reply.raw == b"426 Data connection: Connection timed out.\r\n"
    assert 0.9 < waited < 5
    sock.close()
    assert_session_goes_on(control)


@pytest.mark.slow
def test_stalled_active_download_ends_with_426(wharfd, stall_area):
    control = login_in(wharfd("--data-timeout=1"), stall_area)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    assert control.command(f"PORT 127,0,0,1,{port >> 8},{port & 255}").code == 200
    control.send("RETR big\r\n")
    listener.settimeout(TIMEOUT)
    data, _ = listener.accept()
    assert control.reply().code == 150
    reply, waited = timed_reply(control)
    assert reply.raw == b"426 Data connection: Connection timed out.\r\n" and waited > 0.9
    data.close()
    listener.close()
    assert_session_goes_on(control)


# command and type: a new file in image type, a file opened for appending,
# and the ASCII conversion.
UPLOAD_PATHS = {
    "image": ("STOR", "I"),
    "append": ("APPE", "I"),
    "ascii": ("STOR", "A"),
}


@pytest.mark.slow
@pytest.mark.parametrize("path", sorted(UPLOAD_PATHS))
def test_stalled_upload_ends_with_426_and_keeps_what_came(wharfd, stall_area, path):
    command, type_ = UPLOAD_PATHS[path]
    control = login_in(wharfd("--data-timeout=1"), stall_area, type_)
    sock = passive(control)
    control.send(f"{command} up\r\n")
    assert control.reply().code == 150
    sent = b"line\n" * 2000
    sock.sendall(sent)
    reply, waited = timed_reply(control)  # the client keeps the connection open and sends nothing more
    assert reply.raw == b"426 Data Connection: Connection timed out.\r\n"
    assert 0.9 < waited < 5
    assert open(os.path.join(stall_area, "up"), "rb").read() == sent
    sock.close()
    assert_session_goes_on(control)


@pytest.fixture
def crowded_directory(stall_area):
    """A directory whose listings are larger than the kernel buffers."""
    path = os.path.join(stall_area, "crowd")
    os.mkdir(path)
    for i in range(20000):
        os.close(os.open(os.path.join(path, f"{i:06d}" + "n" * 240), os.O_CREAT | os.O_WRONLY, 0o644))
    return path


@pytest.mark.slow
@pytest.mark.parametrize("command", ["LIST", "NLST"])
def test_stalled_listing_ends_with_426(wharfd, stall_area, crowded_directory, command):
    control = login_in(wharfd("--data-timeout=1"), stall_area)
    sock = passive(control, receive_buffer=4096)
    control.send(f"{command} crowd\r\n")
    assert control.reply().code == 150
    reply, waited = timed_reply(control)
    assert reply.raw == b"426 Data connection: Connection timed out.\r\n"
    assert waited > 0.9
    sock.close()
    assert_session_goes_on(control)


@pytest.mark.slow
def test_data_connection_that_is_never_made_gets_425(wharfd, stall_area):
    control = login_in(wharfd("--data-timeout=1"), stall_area)
    # Passive: the client never connects.
    assert control.command("EPSV").code == 229
    control.send("RETR small\r\n")
    reply, waited = timed_reply(control)
    assert reply.raw == b"425 Can't open data connection.\r\n" and 0.9 < waited < 5
    # Active: the client's listener takes no more connections (its queue is
    # full), so the server's connect hangs.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(2):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        fillers.append(s)
    time.sleep(0.2)
    assert control.command(f"PORT 127,0,0,1,{port >> 8},{port & 255}").code == 200
    control.send("RETR small\r\n")
    reply, waited = timed_reply(control)
    assert reply.raw == b"425 Can't build data connection: Connection timed out.\r\n" and 0.9 < waited < 5
    for s in fillers:
        s.close()
    listener.close()
    assert_session_goes_on(control)


@pytest.mark.slow
def test_without_the_option_a_stall_holds(wharfd, stall_area):
    control = login_in(wharfd(), stall_area)
    sock = passive(control, receive_buffer=4096)
    control.send("RETR big\r\n")
    assert control.reply().code == 150
    control.sock.settimeout(2.5)
    with pytest.raises(socket.timeout):
        control.reply()
    control.sock.settimeout(TIMEOUT)
    send_urgent(control, "ABOR\r\n")
    assert control.reply().code == 426
    assert control.reply().code == 226
    sock.close()


# ---------------------------------------------------------------- anonymous writes

@pytest.fixture
def anon_area():
    """incoming/aw, owned by ftp: an old file, an old directory and a link
    that points at nothing (the confined root's /victim)."""
    path = os.path.join(INCOMING, "aw")
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(os.path.join(path, "olddir"))
    with open(os.path.join(path, "old.txt"), "wb") as f:
        f.write(b"old\n")
    os.symlink("/victim", os.path.join(path, "trap"))
    for name in ("", "olddir", "old.txt"):
        os.chown(os.path.join(path, name), FTP_UID, FTP_UID)
    yield path
    shutil.rmtree(path)
    if os.path.lexists(os.path.join(ANON, "victim")):
        os.unlink(os.path.join(ANON, "victim"))


def anonymous(server):
    control = server.connect()
    control.login("ftp", "guest@example.org")
    assert control.command("CWD /incoming/aw").code == 250
    assert control.command("TYPE I").code == 200
    return control


def tree(path):
    """Every name below `path` with its mode and content, to see that a
    refusal changed nothing."""
    found = {}
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(root, name)
            st = os.lstat(full)
            content = open(full, "rb").read() if os.path.isfile(full) and not os.path.islink(full) else None
            found[os.path.relpath(full, path)] = (st.st_mode, content)
    return found


ONLY_NEW = "anonymous users may only upload new files."
NOTHING = "anonymous users may not change anything."

# line (data is sent for stores), then the 550 text in upload and in none mode.
REFUSED_CHANGES = [
    ("STOR old.txt", "old.txt: File exists; " + ONLY_NEW, "old.txt: Permission denied; " + NOTHING),
    ("STOR trap", "trap: File exists; " + ONLY_NEW, "trap: Permission denied; " + NOTHING),
    ("APPE old.txt", "old.txt: Permission denied; " + ONLY_NEW, "old.txt: Permission denied; " + NOTHING),
    ("APPE new.txt", "new.txt: Permission denied; " + ONLY_NEW, "new.txt: Permission denied; " + NOTHING),
    ("REST 2|STOR old.txt", "old.txt: Permission denied; " + ONLY_NEW, "old.txt: Permission denied; " + NOTHING),
    ("DELE old.txt", "old.txt: Permission denied; " + ONLY_NEW, "old.txt: Permission denied; " + NOTHING),
    ("RNFR old.txt", "old.txt: Permission denied; " + ONLY_NEW, "old.txt: Permission denied; " + NOTHING),
    ("MKD newdir", "newdir: Permission denied; " + ONLY_NEW, "newdir: Permission denied; " + NOTHING),
    ("RMD olddir", "olddir: Permission denied; " + ONLY_NEW, "olddir: Permission denied; " + NOTHING),
    ("SITE CHMOD 777 old.txt", "old.txt: Permission denied; " + ONLY_NEW, "old.txt: Permission denied; " + NOTHING),
    ("SITE UMASK 000", "UMASK: Permission denied; " + ONLY_NEW, "UMASK: Permission denied; " + NOTHING),
]


@pytest.mark.parametrize("mode", ["upload", "none"])
def test_anonymous_changes_refused_before_the_data_connection(wharfd, anon_area, mode):
    control = anonymous(wharfd(f"--anonymous-write={mode}"))
    before = tree(anon_area)
    for line, upload_text, none_text in REFUSED_CHANGES:
        *prefix, command = line.split("|")
        if command.split()[0] in ("STOR", "APPE"):
            # The client has connected its data connection: the refusal still
            # comes first, and no 150.
            sock = passive(control)
            for extra in prefix:
                assert control.command(extra).code == 350
            reply = control.command(command)
            sock.close()
        else:
            reply = control.command(command)
        assert (reply.code, reply.text) == (550, upload_text if mode == "upload" else none_text), line
        assert tree(anon_area) == before, line
    assert not os.path.lexists(os.path.join(ANON, "victim"))
    # RNTO has no source to rename; queries change nothing and pass.
    assert control.command("RNTO other").code == 503
    assert control.command("SITE UMASK").code == 200
    assert control.command("SIZE old.txt").code == 213


def test_upload_mode_takes_new_files(wharfd, anon_area, syslog):
    control = anonymous(wharfd("--anonymous-write=upload", "-l"))
    first, last = store(control, "STOR fresh.txt", b"fresh\n")
    assert (first.code, last.code) == (150, 226)
    first, last = store(control, "STOU old.txt", b"unique\n")
    assert last.raw == b"226 Transfer complete (unique file name:old.txt.1).\r\n"
    first, last = store(control, "STOR fresh.txt", b"again\n")
    assert (first.code, first.text) == (550, "fresh.txt: File exists; " + ONLY_NEW)
    assert open(os.path.join(anon_area, "fresh.txt"), "rb").read() == b"fresh\n"
    assert open(os.path.join(anon_area, "old.txt.1"), "rb").read() == b"unique\n"
    assert open(os.path.join(anon_area, "old.txt"), "rb").read() == b"old\n"
    record = syslog.wait_for("^anonymous write refused: fresh.txt$", mark=syslog.start, pid=control.child.pid)
    assert record.priority == "notice"


def test_write_modes_leave_named_users_and_the_default_alone(wharfd, anon_area):
    # Named users are never limited by the option.
    area = work_area("aw-named")
    control = login_in(wharfd("--anonymous-write=none"), area)
    assert store(control, "STOR mine", b"1")[1].code == 226
    assert store(control, "APPE mine", b"2")[1].code == 226
    assert control.command("MKD sub").code == 257
    assert control.command("DELE mine").code == 250
    shutil.rmtree(area)
    # "all", given or not: the file system decides, as before.
    for args in ([], ["--anonymous-write=all"]):
        control = anonymous(wharfd(*args))
        assert store(control, "STOR old.txt", b"new\n")[1].code == 226
        assert control.command("SITE CHMOD 600 old.txt").code == 200
        assert control.command("RNFR old.txt").code == 350
        assert control.command("RNTO renamed.txt").code == 250
        assert control.command("DELE renamed.txt").code == 250
        with open(os.path.join(anon_area, "old.txt"), "wb") as f:
            f.write(b"old\n")
        os.chown(os.path.join(anon_area, "old.txt"), FTP_UID, FTP_UID)


def ftp_url(server, name=""):
    return f"ftp://anonymous:guest%40example.org@127.0.0.1:{server.port}/incoming/aw/{name}"


def test_write_modes_with_curl(wharfd, anon_area, tmp_path):
    local = tmp_path / "local.txt"
    local.write_bytes(b"from curl\n")

    def curl(server, *args):
        return subprocess.run(["timeout", "30", "curl", "-sS", "--max-time", "20", *args], capture_output=True,
                              timeout=40).returncode

    upload = wharfd("--anonymous-write=upload").serve_in_background()
    assert curl(upload, "-T", str(local), ftp_url(upload, "curl.txt")) == 0
    assert curl(upload, "-T", str(local), ftp_url(upload, "curl.txt")) == 25  # upload refused
    assert curl(upload, "--append", "-T", str(local), ftp_url(upload, "curl.txt")) == 25
    assert curl(upload, "-Q", "DELE curl.txt", ftp_url(upload)) == 21  # quote command refused
    assert open(os.path.join(anon_area, "curl.txt"), "rb").read() == b"from curl\n"
    none = wharfd("--anonymous-write=none").serve_in_background()
    assert curl(none, "-T", str(local), ftp_url(none, "curl2.txt")) == 25
    assert not os.path.exists(os.path.join(anon_area, "curl2.txt"))


def lftp(server, commands, tmp_path):
    script = (f"set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; set cmd:fail-exit yes; "
              f"open -u anonymous,guest@example.org -p {server.port} 127.0.0.1; cd /incoming/aw; "
              f"lcd {tmp_path}; {commands}")
    return subprocess.run(["timeout", "40", "lftp", "-c", script], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=50)


def test_write_modes_with_lftp(wharfd, anon_area, tmp_path):
    (tmp_path / "l.txt").write_bytes(b"from lftp\n")
    upload = wharfd("--anonymous-write=upload").serve_in_background()
    assert lftp(upload, "put l.txt", tmp_path).returncode == 0
    for refused in ("put l.txt", "rm old.txt", "mkdir d", "mv old.txt o2", "chmod 777 old.txt"):
        result = lftp(upload, refused, tmp_path)
        assert result.returncode != 0 and b"550" in result.stderr, refused
    assert open(os.path.join(anon_area, "l.txt"), "rb").read() == b"from lftp\n"
    none = wharfd("--anonymous-write=none").serve_in_background()
    (tmp_path / "l2.txt").write_bytes(b"x")
    result = lftp(none, "put l2.txt", tmp_path)
    assert result.returncode != 0 and b"Permission denied; anonymous users may not change" in result.stderr


def test_write_modes_with_ftplib(wharfd, anon_area):
    server = wharfd("--anonymous-write=upload").serve_in_background()
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", server.port, timeout=TIMEOUT)
        ftp.login("anonymous", "guest@example.org")
        ftp.cwd("/incoming/aw")
        assert ftp.storbinary("STOR lib.bin", io.BytesIO(b"\x00" * 1000)).startswith("226")
        for action in (lambda: ftp.storbinary("STOR lib.bin", io.BytesIO(b"1")),
                       lambda: ftp.storbinary("APPE lib.bin", io.BytesIO(b"1")),
                       lambda: ftp.delete("lib.bin"), lambda: ftp.rename("lib.bin", "x"),
                       lambda: ftp.mkd("d"), lambda: ftp.rmd("olddir")):
            with pytest.raises(ftplib.error_perm, match="^550 "):
                action()
    assert open(os.path.join(anon_area, "lib.bin"), "rb").read() == b"\x00" * 1000


# ---------------------------------------------------------------- transfer log

XFERLOG_LINE = re.compile(
    r"(?P<time>\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}) (?P<seconds>\d+) (?P<host>\S+) (?P<size>\d+) "
    r"(?P<name>\S+) (?P<type>[ab]) _ (?P<direction>[oi]) (?P<access>[agr]) (?P<user>\S+) ftp 0 \* "
    r"(?P<status>[ci])\n")


def unescape(field):
    return re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m.group(1), 8)]), field.encode("latin-1"))


def xferlog_lines(path):
    text = open(path, "rb").read().decode("latin-1")
    lines = text.splitlines(keepends=True)
    parsed = []
    for line in lines:
        m = XFERLOG_LINE.fullmatch(line)
        assert m, line
        fields = m.groupdict()
        when = time.mktime(time.strptime(fields["time"], "%a %b %d %H:%M:%S %Y"))
        assert abs(when - time.time()) < 120, fields["time"]
        fields["name"] = unescape(fields["name"])
        parsed.append(fields)
    return parsed


@pytest.fixture
def xferlog():
    """A transfer log in a directory only root may enter: a session that
    writes to it after its login holds a descriptor opened before."""
    directory = "/var/log/wharfd-xfer"
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory, mode=0o700)
    yield os.path.join(directory, "xferlog")
    shutil.rmtree(directory)


def test_transfer_log_lines_field_by_field(wharfd, xferlog):
    area = work_area("xfer")
    put_file(os.path.join(area, "a file.bin"), b"b" * 3000)
    server = wharfd(f"--xferlog={xferlog}")
    control = server.connect()
    assert oct(os.stat(xferlog).st_mode & 0o777) == "0o640"  # made at start-up, before any login
    control.login("carol")
    assert control.command(f"CWD {area}").code == 250
    assert control.command("TYPE I").code == 200
    first, data, last = retrieve(control, "a file.bin")
    assert last.code == 226
    assert control.command("TYPE A").code == 200
    assert store(control, "STOR up\ttab.txt", b"one\r\ntwo\r\n")[1].code == 226
    assert control.command("TYPE I").code == 200
    assert store(control, "STOU up\ttab.txt", b"u")[1].code == 226
    # Failed: the client resets the data connection in the middle of a store.
    sock = passive(control)
    control.send("STOR cut\r\n")
    assert control.reply().code == 150
    sock.sendall(b"z" * 700)
    time.sleep(0.2)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sock.close()
    assert control.reply().code == 426
    # Not transfers of a file: a listing, a refused open.
    sock = passive(control)
    control.send("LIST\r\n")
    assert control.reply().code == 150
    assert b"a file.bin" in read_to_end(sock)
    assert control.reply().code == 226
    assert retrieve(control, "missing")[0].code == 550

    anon = server.connect()
    anon.login("anonymous", "guest @example.org")
    assert anon.command("TYPE I").code == 200
    assert retrieve(anon, "/pub/hello.txt")[2].code == 226

    alice = server.connect()
    alice.login("alice")
    put_file(os.path.join(FIXTURE, "home", "alice", "al.txt"), b"alice\n")
    assert retrieve(alice, "al.txt")[2].code == 226

    for c in (control, anon, alice):
        assert c.command("QUIT").code == 221
        c.wait_exit()
    lines = xferlog_lines(xferlog)
    expected = [
        # name, size, type, direction, access, user, status
        (f"{area}/a file.bin".encode(), "3000", "b", "o", "r", "carol", "c"),
        (f"{area}/up\ttab.txt".encode(), "8", "a", "i", "r", "carol", "c"),
        (f"{area}/up\ttab.txt.1".encode(), "1", "b", "i", "r", "carol", "c"),
        (f"{area}/cut".encode(), "700", "b", "i", "r", "carol", "i"),
        (b"/pub/hello.txt", "30", "b", "o", "a", "guest\\040@example.org", "c"),
        (b"/al.txt", "6", "a", "o", "g", "alice", "c"),  # TYPE A: the default
    ]
    assert [(l["name"], l["size"], l["type"], l["direction"], l["access"], l["user"], l["status"])
            for l in lines] == expected
    for l in lines:
        assert l["host"] == "127.0.0.1" and int(l["seconds"]) >= 1
    os.unlink(os.path.join(FIXTURE, "home", "alice", "al.txt"))
    shutil.rmtree(area)


@pytest.mark.slow
def test_transfer_log_of_stalled_and_aborted_transfers(wharfd, stall_area, xferlog):
    control = login_in(wharfd(f"--xferlog={xferlog}", "--data-timeout=1"), stall_area)
    sock = passive(control, receive_buffer=4096)
    control.send("RETR big\r\n")
    assert control.reply().code == 150
    assert control.reply().code == 426
    sock.close()
    sock = passive(control, receive_buffer=4096)
    control.send("RETR big\r\n")
    assert control.reply().code == 150
    time.sleep(0.2)
    send_urgent(control, "ABOR\r\n")
    assert [control.reply().code, control.reply().code] == [426, 226]
    sock.close()
    assert control.command("QUIT").code == 221
    control.wait_exit()
    lines = xferlog_lines(xferlog)
    assert [(l["name"], l["direction"], l["status"]) for l in lines] == [(f"{stall_area}/big".encode(), "o", "i")] * 2
    assert all(0 < int(l["size"]) < STALL_SIZE for l in lines)
    assert int(lines[0]["seconds"]) >= 1


def test_transfer_log_that_cannot_be_opened_stops_the_start():
    result = run_wharfd("--xferlog=/nonexistent/xferlog")
    assert result.returncode == 1
    assert result.stderr.decode().endswith("wharfd: cannot open the transfer log /nonexistent/xferlog: "
                                           "No such file or directory\n")
