"""ABOR and STAT sent as urgent data while a transfer runs: both ways clients
send the Synch, transfers stalled in a large write, many urgent commands in
one transfer, urgent data split across segments, ordinary commands sent
urgently, the end of the control connection in the middle, STOR, and the
aborts of ftplib and curl.
"""
import ftplib
import os
import random
import socket
import subprocess
import time

import pytest

from conftest import PASSWORD, TIMEOUT
from transfer_support import (DM, IAC, IP, login_in, passive, put_file, read_to_end, send_urgent, sha,
                              stalled_retrieve, status_count, work_area)

MAPPED = 8388607          # sent from a mapping in one large write
BLOCKS = 40 * 1024 * 1024  # sent in blocks (sendfile, or converted blocks in ASCII type)


@pytest.fixture(scope="module")
def files():
    area = work_area("urgent")
    made = {}
    for size in (MAPPED, BLOCKS):
        # Text with line feeds, so that ASCII type converts as it goes.
        line = b"0123456789abcdefghijklmnopqrstuvwxyz\n"
        data = (line * (size // len(line) + 1))[:size]
        put_file(os.path.join(area, f"f{size}"), data)
        made[size] = data
    return area, made


def expect_abort(control):
    assert control.reply().raw == b"426 Transfer aborted. Data connection closed.\r\n"
    assert control.reply().raw == b"226 Abort successful\r\n"


def data_closed(sock):
    """True when the server has closed the data connection (after what it
    had already sent)."""
    sock.settimeout(TIMEOUT)
    try:
        while sock.recv(1 << 20):
            pass
    except ConnectionResetError:
        pass
    sock.close()
    return True


@pytest.mark.parametrize("variant", ["dm", "bsd"])
@pytest.mark.parametrize("type_", ["I", "A"])
@pytest.mark.parametrize("size", [MAPPED, BLOCKS], ids=["mapped", "blocks"])
def test_abort_stops_a_stalled_transfer_at_once(wharfd, files, variant, type_, size):
    area, _ = files
    control = login_in(wharfd(), area, type_)
    for command in ("ABOR\r\n", "abor\r\n"):  # and again on the next transfer
        sock, _ = stalled_retrieve(control, f"f{size}")
        started = time.time()
        send_urgent(control, command, variant)
        expect_abort(control)
        assert time.time() - started < 2
        assert data_closed(sock)
    # Nothing else was pending: no "Transfer complete." after the abort.
    assert control.command("NOOP").raw == b"200 NOOP command successful.\r\n"


def test_abort_over_ipv6(wharfd, files):
    area, _ = files
    control = login_in(wharfd(host="::1"), area, "I")
    sock, _ = stalled_retrieve(control, f"f{BLOCKS}")
    send_urgent(control, "ABOR\r\n", "bsd")
    expect_abort(control)
    assert data_closed(sock)


def read_some(sock, count):
    got = b""
    while len(got) < count:
        chunk = sock.recv(min(1 << 20, count - len(got)))
        assert chunk
        got += chunk
    return got


@pytest.mark.parametrize("type_", ["I", "A"])
def test_stat_reports_progress_and_the_transfer_goes_on(wharfd, files, type_):
    # Each STAT interrupts the server in a write to a full socket; the
    # transfer must go on with the rest of that write, not fail.
    area, made = files
    data = made[BLOCKS]
    wire = data if type_ == "I" else data.replace(b"\n", b"\r\n")
    control = login_in(wharfd(), area, type_)
    sock, _ = stalled_retrieve(control, f"f{BLOCKS}")
    received = b""
    counts = []
    for _ in range(5):
        received += read_some(sock, 3 * 1024 * 1024)
        time.sleep(0.1)
        send_urgent(control, "STAT\r\n")
        counts.append(status_count(control.reply()))
    received += read_to_end(sock)
    assert control.reply().raw == b"226 Transfer complete.\r\n"
    assert sha(received) == sha(wire)
    assert all(expected == BLOCKS for _, expected in counts)
    done = [n for n, _ in counts]
    assert done == sorted(done) and 0 < done[0] and done[-1] < BLOCKS
    # The urgent STATs were answered; none runs again afterwards.
    assert control.command("NOOP").code == 200


def test_stat_a_hundred_times_in_one_transfer(wharfd, files):
    area, made = files
    control = login_in(wharfd(), area, "I")
    sock, _ = stalled_retrieve(control, f"f{BLOCKS}")
    received = b""
    last = 0
    for i in range(100):
        if i % 10 == 0:
            received += read_some(sock, 256 * 1024)
        send_urgent(control, "STAT\r\n", "dm" if i % 2 else "bsd")
        n, expected = status_count(control.reply())
        assert last <= n < expected == BLOCKS
        last = n
    received += read_to_end(sock)
    assert control.reply().raw == b"226 Transfer complete.\r\n"
    assert sha(received) == sha(made[BLOCKS])


def replies_until(control, code):
    replies = []
    while True:
        reply = control.reply()
        replies.append(reply)
        if reply.code == code:
            return replies


def test_burst_of_stat_loses_none(wharfd, files):
    # Signals that arrive together merge: what is not answered during the
    # transfer is read afterwards as an ordinary STAT. None may be lost.
    area, made = files
    control = login_in(wharfd(), area, "I")
    sock, _ = stalled_retrieve(control, f"f{BLOCKS}")
    for _ in range(100):
        send_urgent(control, "STAT\r\n")
    time.sleep(0.5)
    received = read_to_end(sock)
    control.send("NOOP\r\n")
    replies = replies_until(control, 200)
    assert sha(received) == sha(made[BLOCKS])
    complete = [i for i, r in enumerate(replies) if r.raw == b"226 Transfer complete.\r\n"]
    assert len(complete) == 1
    during = replies[:complete[0]]
    after = replies[complete[0] + 1:-1]
    assert during and all(status_count(r) for r in during)
    assert len(during) + len(after) == 100
    assert all(not r.text.startswith("Status:") for r in after)


def test_burst_of_abor_aborts_once(wharfd, files):
    area, _ = files
    control = login_in(wharfd(), area, "I")
    sock, _ = stalled_retrieve(control, f"f{BLOCKS}")
    for _ in range(10):
        send_urgent(control, "ABOR\r\n")
    expect_abort(control)
    # The rest arrive after the transfer: ordinary ABORs, answered 225.
    control.send("NOOP\r\n")
    rest = replies_until(control, 200)
    assert [r.raw for r in rest[:-1]] == [b"225 ABOR command successful.\r\n"] * 9
    assert data_closed(sock)


def test_urgent_command_split_across_segments(wharfd, files):
    area, _ = files
    control = login_in(wharfd(), area, "I")
    control.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock, _ = stalled_retrieve(control, f"f{BLOCKS}")
    for piece, flags in ((IAC + IP, 0), (IAC + DM, socket.MSG_OOB), (b"ST", 0), (b"AT\r", 0), (b"\n", 0)):
        control.sock.send(piece, flags)
        time.sleep(0.2)
    status_count(control.reply())
    for piece, flags in ((IAC + IP + IAC, socket.MSG_OOB), (DM + b"AB", 0), (b"OR\r\n", 0)):
        control.sock.send(piece, flags)
        time.sleep(0.2)
    expect_abort(control)
    assert data_closed(sock)


def test_other_urgent_commands_wait_for_the_end(wharfd, files):
    area, made = files
    control = login_in(wharfd(), area, "I")
    sock, _ = stalled_retrieve(control, f"f{MAPPED}")
    send_urgent(control, "NOOP\r\n")
    send_urgent(control, "ABOR \r\n")  # not exactly ABOR CR LF: not acted upon
    time.sleep(0.3)
    received = read_to_end(sock)
    assert sha(received) == sha(made[MAPPED])
    assert control.reply().raw == b"226 Transfer complete.\r\n"
    assert control.reply().code == 200
    late = control.reply()  # the kept line and the one after it, in order
    assert late.code == 500 and "ABOR " in late.text


def test_end_of_control_connection_in_the_urgent_read(wharfd, files):
    area, _ = files
    control = login_in(wharfd(), area, "I")
    sock, _ = stalled_retrieve(control, f"f{BLOCKS}")
    control.sock.sendall(IAC + IP)
    control.sock.send(IAC + DM, socket.MSG_OOB)
    time.sleep(0.2)
    control.sock.shutdown(socket.SHUT_WR)
    assert control.reply().raw == b"221 You could at least say goodbye.\r\n"
    assert control.wait_exit() == 0
    sock.close()


def test_stat_and_abort_during_stor(wharfd):
    area = work_area("urgent-stor")
    data = random.Random(1).randbytes(5 * 1024 * 1024)
    control = login_in(wharfd(), area, "I")
    sock = passive(control)
    control.send("STOR up\r\n")
    assert control.reply().code == 150
    sock.sendall(data[:1000000])
    time.sleep(0.3)
    send_urgent(control, "STAT\r\n")
    assert status_count(control.reply()) == (1000000, None)
    sock.sendall(data[1000000:])
    sock.close()
    assert control.reply().raw == b"226 Transfer complete.\r\n"
    assert sha(open(os.path.join(area, "up"), "rb").read()) == sha(data)
    # ABOR while the server waits for more data: what arrived stays.
    sock = passive(control)
    control.send("STOR part\r\n")
    assert control.reply().code == 150
    sock.sendall(data[:300000])
    time.sleep(0.3)
    send_urgent(control, "ABOR\r\n", "bsd")
    expect_abort(control)
    assert data_closed(sock)
    assert open(os.path.join(area, "part"), "rb").read() == data[:300000]
    assert control.command("NOOP").code == 200


def test_ftplib_abort(wharfd, files):
    area, _ = files
    server = wharfd().serve_in_background()
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", server.port, timeout=TIMEOUT)
        ftp.login("carol", PASSWORD)
        ftp.cwd(area)
        ftp.voidcmd("TYPE I")
        conn = ftp.transfercmd(f"RETR f{BLOCKS}")
        conn.recv(65536)
        assert ftp.abort().startswith("426 Transfer aborted.")
        assert ftp.getresp() == "226 Abort successful"
        conn.close()
        assert ftp.voidcmd("NOOP").startswith("200")


def test_curl_range_stops_early(wharfd, files):
    # curl takes what it wants, closes the data connection and goes on.
    area, made = files
    server = wharfd().serve_in_background()
    url = f"ftp://carol:{PASSWORD}@127.0.0.1:{server.port}/{os.path.basename(area)}/f{BLOCKS}"
    result = subprocess.run(["timeout", "30", "curl", "-sS", "--max-time", "20", "-r", "0-99", url],
                            capture_output=True, timeout=40)
    assert result.stdout == made[BLOCKS][:100]
