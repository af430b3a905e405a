"""RETR and LIST as clients see them: the bytes of both copy methods in
image and ASCII type, REST in both types, the failure replies, the transfer
log line, and real clients (ftplib, curl, lftp) in passive and active mode.
"""
import ftplib
import io
import os
import random
import re
import subprocess
import time

import pytest

from conftest import PASSWORD, TIMEOUT
from transfer_support import login_in, passive, put_file, read_to_end, retrieve, sha, stalled_retrieve, work_area

# Around the size where the copy switches from the mapping to blocks.
SIZES = [0, 1, 8388607, 8388608]


@pytest.fixture
def area(request):
    return work_area("retr-" + request.node.name[:40].replace("[", "-").replace("]", ""))


def random_bytes(size, seed=7):
    return random.Random(seed).randbytes(size)


@pytest.mark.parametrize("size", SIZES)
def test_image_type_sends_the_file_unchanged(wharfd, area, size):
    data = random_bytes(size)
    put_file(os.path.join(area, "f.bin"), data)
    control = login_in(wharfd(), area, "I")
    first, got, last = retrieve(control, "f.bin")
    assert first.text == f"Opening BINARY mode data connection for 'f.bin' ({size} bytes)."
    assert (len(got), sha(got)) == (size, sha(data))
    assert last.raw == b"226 Transfer complete.\r\n"


def text_of_size(size):
    """Lines of varied length, some with a CR already, no final line feed."""
    rng = random.Random(size)
    parts, total = [], 0
    while total < size:
        line = b"x" * rng.randrange(0, 90) + rng.choice([b"\n", b"\r\n", b"\n\n"])
        parts.append(line)
        total += len(line)
    return b"".join(parts)[:size - 1] + b"z"


def test_debug_log_names_the_copy_method(wharfd, area, syslog):
    # The threshold is visible only here: up to 8388607 bytes from a mapping
    # (which only a session with diagnostics uses, so its bytes are checked
    # here too).
    contents = {}
    for size in (8388607, 8388608):
        contents[f"f{size}"] = random_bytes(size)
        put_file(os.path.join(area, f"f{size}"), contents[f"f{size}"])
    control = login_in(wharfd("-d"), area, "I")
    cases = [
        ("I", "f8388607", None, ["Position is 0. Attempting mmap call.", "Reading file as image in mmap mode."]),
        ("I", "f8388608", None, ["Reading file as image in block mode.", "Starting at position 0."]),
        ("I", "f8388607", 5, ["Reading file as image in block mode.", "Starting at position 5."]),
        ("A", "f8388607", None, ["Reading file as ascii in mmap mode."]),
        ("A", "f8388608", None, ["Reading file as ascii in byte mode."]),
    ]
    for type_, name, rest, lines in cases:
        assert control.command(f"TYPE {type_}").code == 200
        mark = syslog.mark()
        _, got, last = retrieve(control, name, rest=rest)
        assert last.code == 226
        sent = contents[name][rest or 0:]
        assert sha(got) == sha(sent if type_ == "I" else sent.replace(b"\n", b"\r\n"))
        for line in lines:
            assert syslog.wait_for("^" + re.escape(line) + "$", mark=mark).priority == "debug"


@pytest.mark.parametrize("type_", ["A", "I"])
@pytest.mark.parametrize("options", [(), ("-d",)], ids=["reads", "mapped"])
def test_file_cut_short_during_the_transfer_ends_it_early(wharfd, area, syslog, type_, options):
    # A file truncated while it is sent: the transfer ends where the file now
    # ends and the session goes on. With -d a file of at most 8 MiB is sent
    # from a mapping, whose vanished pages would otherwise raise SIGBUS.
    path = os.path.join(area, "t.txt")
    line = b"0123456789abcde\n"
    put_file(path, line * (4 << 16))  # 4 MiB
    server = wharfd(*options)
    control = login_in(server, area, type_)
    mark = syslog.mark()
    sock, first = stalled_retrieve(control, "t.txt")
    os.truncate(path, 100000)
    got = read_to_end(sock)
    assert len(got) < 4 << 20
    final = control.reply()
    assert final.code in (226, 426)
    if type_ == "A" and final.code == 226:
        # Whatever was sent is the file's text as it was, never bytes past its end.
        sent = got.replace(b"\r\n", b"\n")
        assert sent == (line * (4 << 16))[:len(sent)]
    assert control.command("NOOP").code == 200
    if options:
        kind = "ascii" if type_ == "A" else "image"
        assert syslog.wait_for(f"^Reading file as {kind} in mmap mode.$", mark=mark)


@pytest.mark.parametrize("type_, size, rest, options, sends_appended", [
    ("I", 8388607, None, (), False),
    ("A", 8388607, None, (), False),
    ("I", 8388607, None, ("-d",), False),
    ("I", 8388607, 5, (), True),        # restarted: read in blocks to the end
    ("I", 8388608, None, (), True),
    ("A", 8388608, None, (), True),
], ids=["image", "ascii", "image-debug", "image-restarted", "large-image", "large-ascii"])
def test_file_growing_during_the_transfer(wharfd, area, type_, size, rest, options, sends_appended):
    # Up to 8388607 bytes, a file is sent as a mapping of the size the 150
    # reply announced, so what is appended meanwhile does not go out; larger
    # and restarted files are read to their end.
    path = os.path.join(area, "g.txt")
    line = b"0123456789abcde\n"
    original = (line * (size // len(line) + 1))[:size]
    put_file(path, original)
    control = login_in(wharfd(*options), area, type_)
    sock = passive(control, receive_buffer=4096)
    if rest is not None:
        assert control.command(f"REST {rest}").code == 350
    control.send("RETR g.txt\r\n")
    assert control.reply().text.endswith(f"({size} bytes).")
    time.sleep(0.3)  # the server is blocked in the middle of the file
    appended = b"appended\n" * 100000
    with open(path, "ab") as f:
        f.write(appended)
    got = read_to_end(sock)
    assert control.reply().raw == b"226 Transfer complete.\r\n"
    sent = (original + appended if sends_appended else original)[rest or 0:]
    assert sha(got) == sha(sent if type_ == "I" else sent.replace(b"\n", b"\r\n"))


@pytest.mark.parametrize("size", [8, 8388607, 8388608 + 4096])
def test_ascii_type_sends_cr_lf_line_ends(wharfd, area, size):
    data = b"abc\ndef\n" if size == 8 else text_of_size(size)
    put_file(os.path.join(area, "t.txt"), data)
    control = login_in(wharfd(), area, "A")
    first, got, last = retrieve(control, "t.txt")
    assert first.text == f"Opening ASCII mode data connection for 't.txt' ({len(data)} bytes)."
    assert sha(got) == sha(data.replace(b"\n", b"\r\n"))
    assert last.code == 226


@pytest.mark.parametrize("offset, expected", [
    (5, b"def\r\n"),
    (4, b"def\r\n"),       # between the CR and LF of the first line end
    (1, b"bc\r\ndef\r\n"),
    (10, b""),             # everything already there: an empty transfer
])
def test_ascii_restart_counts_line_feeds_twice(wharfd, area, offset, expected):
    put_file(os.path.join(area, "t.txt"), b"abc\ndef\n")
    control = login_in(wharfd(), area, "A")
    first, got, last = retrieve(control, "t.txt", rest=offset)
    assert (first.code, got, last.code) == (150, expected, 226)


def test_restart_replies(wharfd, area):
    put_file(os.path.join(area, "t.txt"), b"abc\ndef\n")
    put_file(os.path.join(area, "b.bin"), bytes(range(10)))
    control = login_in(wharfd(), area, "A")
    first, _, _ = retrieve(control, "t.txt", rest=100)
    assert first.raw == b"554 Action not taken: invalid REST value 100 for t.txt.\r\n"
    assert control.command("TYPE I").code == 200
    first, got, last = retrieve(control, "b.bin", rest=3)
    assert (first.text, got, last.code) == ("Opening BINARY mode data connection for 'b.bin' (10 bytes).",
                                            bytes(range(3, 10)), 226)
    # Beyond the end in image type: an empty transfer that succeeds.
    first, got, last = retrieve(control, "b.bin", rest=1000)
    assert (first.code, got, last.code) == (150, b"", 226)
    # REST is consumed by the transfer: the next RETR starts at 0 again.
    _, got, _ = retrieve(control, "b.bin")
    assert got == bytes(range(10))


def test_failures_name_the_file(wharfd, area):
    os.mkdir(os.path.join(area, "sub"))
    put_file(os.path.join(area, "secret"), b"x", mode=0o000)
    os.mkfifo(os.path.join(area, "fifo"))
    control = login_in(wharfd(), area, "I")
    cases = [
        ("missing", b"550 missing: No such file or directory.\r\n"),
        ("sub", b"550 sub: not a plain file.\r\n"),
        ("secret", b"550 secret: Permission denied.\r\n"),
        ("fifo", b"550 fifo: not a plain file.\r\n"),  # refused, not waited on
    ]
    for name, raw in cases:
        first, _, _ = retrieve(control, name)
        assert first.raw == raw
    assert control.command("NOOP").code == 200


def test_transfer_log_lines(wharfd, area, syslog):
    put_file(os.path.join(area, "a.txt"), b"abc\ndef\n")
    control = login_in(wharfd("-l", "-l"), area, "A")
    retrieve(control, "a.txt")
    record = syslog.wait_for(r"^get .*a\.txt", mark=syslog.start)
    assert record.message == f"get {area}/a.txt = 8 bytes" and record.priority == "info"
    retrieve(control, f"{area}/none")
    record = syslog.wait_for(r"^get .*none", mark=syslog.start)
    assert record.message == f"get {area}/none"


def test_no_log_line_with_logging_once(wharfd, area, syslog):
    put_file(os.path.join(area, "a.txt"), b"abc\n")
    control = login_in(wharfd("-l"), area, "I")
    retrieve(control, "a.txt")
    control.command("NOOP")
    assert not [r for r in syslog.since(syslog.start) if r.message.startswith("get ")]


def test_list_through_the_lister(wharfd, area):
    put_file(os.path.join(area, "one.txt"), b"1")
    control = login_in(wharfd(), area, "A")
    sock = passive(control)
    control.send("LIST\r\n")
    first = control.reply()
    # The command pipe splits the line in place: the name shown is the program.
    assert first.text == "Opening ASCII mode data connection for '/bin/ls'."
    listing = read_to_end(sock)
    assert control.reply().code == 226
    assert b"one.txt\r\n" in listing and b"\n" not in listing.replace(b"\r\n", b"")
    # A restart offset cannot be applied to a pipe in image type.
    assert control.command("TYPE I").code == 200
    assert control.command("REST 5").code == 350
    reply = control.command("LIST")
    assert reply.raw == b"550 /bin/ls: Illegal seek.\r\n"


@pytest.fixture
def bigfile(area):
    data = random_bytes(3 * 1024 * 1024 + 17, seed=3)
    put_file(os.path.join(area, "big.bin"), data)
    return area, data


@pytest.mark.parametrize("passive", [True, False])
def test_ftplib(wharfd, bigfile, passive):
    area, data = bigfile
    server = wharfd().serve_in_background()
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", server.port, timeout=TIMEOUT)
        ftp.login("carol", PASSWORD)
        ftp.set_pasv(passive)
        ftp.cwd(area)
        out = io.BytesIO()
        assert ftp.retrbinary("RETR big.bin", out.write).startswith("226")
        assert sha(out.getvalue()) == sha(data)
        lines = []
        ftp.retrlines("LIST", lines.append)
        assert any(line.endswith(" big.bin") for line in lines)


def curl(*args):
    return subprocess.run(["timeout", "30", "curl", "-sS", "--max-time", "20", *args],
                          capture_output=True, timeout=40)


@pytest.mark.parametrize("mode", [[], ["--disable-epsv"], ["-P", "-"]], ids=["epsv", "pasv", "active"])
def test_curl(wharfd, bigfile, mode, tmp_path):
    area, data = bigfile
    server = wharfd().serve_in_background()
    url = f"ftp://carol:{PASSWORD}@127.0.0.1:{server.port}/{os.path.basename(area)}/big.bin"
    result = curl(*mode, url)
    assert result.returncode == 0, result.stderr
    assert sha(result.stdout) == sha(data)
    # Resume: the part already there is kept, the rest is fetched with REST.
    partial = tmp_path / "big.bin"
    partial.write_bytes(data[:1000000])
    result = curl(*mode, "-C", "-", "-o", str(partial), url)
    assert result.returncode == 0, result.stderr
    assert sha(partial.read_bytes()) == sha(data)


def test_lftp_get_and_reget(wharfd, bigfile, tmp_path):
    area, data = bigfile
    server = wharfd().serve_in_background()
    (tmp_path / "part.bin").write_bytes(data[:123457])
    script = (f"set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; set cmd:fail-exit yes; "
              f"open -u carol,{PASSWORD} -p {server.port} 127.0.0.1; cd {area}; "
              f"lcd {tmp_path}; get big.bin -o whole.bin; reget big.bin -o part.bin")
    result = subprocess.run(["timeout", "40", "lftp", "-c", script], capture_output=True,
                            stdin=subprocess.DEVNULL, timeout=50)
    assert result.returncode == 0, result.stderr
    assert sha((tmp_path / "whole.bin").read_bytes()) == sha(data)
    assert sha((tmp_path / "part.bin").read_bytes()) == sha(data)
